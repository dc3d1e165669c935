// Host definitions of the message flags and codes of the messages family, under their
// Windows names and values.
#pragma once

#include "platform/types.h"

inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD LANG_USER_DEFAULT = 0x0400;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
