// Debug output family: the debugger output stream.
//
// Contract: OutputDebugStringW writes the text exactly as given (nothing is
// added, not even a line end) as one write, from any thread, without blocking
// for long. On the host the text goes, as UTF-8, to <root>/debug.log for a
// service started by the service manager and to standard error otherwise.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::OutputDebugStringW;
}
#else
namespace platform {
void OutputDebugStringW(LPCWSTR text);
}
#endif
