// Module family: the program's own executable file.
//
// Contract (as on Windows): GetModuleFileNameW with a null module writes the
// full path of the calling process's executable, NUL-terminated, into
// `fileName` and returns its length without the NUL. When the buffer of
// `size` characters is too small, the path is cut to size - 1 characters and
// terminated, `size` is returned and the last error is
// ERROR_INSUFFICIENT_BUFFER. 0 with the last error set on failure. Any
// thread; does not block.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::GetModuleFileNameW;
}  // namespace platform
#else
#include "platform/host/module_types.h"

namespace platform {
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
}  // namespace platform
#endif
