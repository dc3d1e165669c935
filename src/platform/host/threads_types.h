// Host definitions of the thread, pool and wait types and codes of the threads family, under their
// Windows names and values.
#pragma once

#include "platform/types.h"

struct SECURITY_ATTRIBUTES;
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID parameter);

inline constexpr ULONG WT_EXECUTEDEFAULT = 0x0;
inline constexpr ULONG WT_EXECUTELONGFUNCTION = 0x10;

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
