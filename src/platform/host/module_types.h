// Host definitions of the module handle and path limit of the module family, under their
// Windows names and values.
#pragma once

#include "platform/types.h"

using HMODULE = void*;

inline constexpr DWORD MAX_PATH = 260;
