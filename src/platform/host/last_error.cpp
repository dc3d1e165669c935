#include "platform/last_error.h"

namespace platform {
namespace {
// Per thread, as on Windows: each thread starts at 0 and sees only its own code.
thread_local DWORD lastError = 0;
}
DWORD GetLastError() { return lastError; }
void SetLastError(DWORD code) { lastError = code; }
}  // namespace platform
