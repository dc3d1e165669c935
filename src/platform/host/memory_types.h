// Host definitions of the heap flags of the memory family, under their
// Windows names and values.
#pragma once

#include "platform/types.h"

inline constexpr DWORD HEAP_ZERO_MEMORY = 0x8;
