// Host definitions of the event types of the event log family, under their
// Windows names and values.
#pragma once

#include "platform/types.h"

using PSID = void*;

inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x1;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x4;
