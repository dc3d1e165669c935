// Basic platform types and constants, under their Windows names.
//
// Contract: plain data only. On Windows this is <windows.h>; on the host the
// same names are our own definitions with the same meaning (handles are
// opaque pointer-sized values, WCHAR is the compiler's wchar_t).
#pragma once

#if defined(_WIN32)
#include "platform/windows/types.h"
#else
#include "platform/host/types.h"
#endif
