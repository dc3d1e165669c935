// Host definitions of the file records of the files family, under their
// Windows names and values.
#pragma once

#include "platform/types.h"

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;
using LPDWORD = DWORD*;
using LPOVERLAPPED = OVERLAPPED*;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
