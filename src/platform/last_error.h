// Last-error family: the calling thread's last Win32 error code.
//
// Contract: GetLastError and SetLastError act on the calling thread only and
// never block. Every seam call documented as "sets the last error" leaves its
// code here on failure.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::GetLastError;
using ::SetLastError;
}  // namespace platform
#else
namespace platform {
DWORD GetLastError();
void SetLastError(DWORD code);
}  // namespace platform
#endif
