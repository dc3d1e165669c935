// GetModuleFileNameW on the host: the executable behind /proc/self/exe.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/text.h"

namespace platform {

// Only a null module is answered, from the /proc/self/exe link in wide text; the result counts
// characters without the terminator.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (auto fault = host::EnterCall(host::call::GetModuleFileNameW, module, size)) {
        SetLastError(*fault);
        return 0;
    }
    if (module) {  // only the program's own module is known here
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::string path(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // readlink does not append a terminator, so the string is cut to the n bytes it wrote.
    path.resize(static_cast<std::size_t>(n));
    std::wstring wide = FromUtf8(path);
    if (size == 0 || !fileName) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    // A path too long for size with its terminator is cut: a 10-character path with size 5 gets
    // four characters and a terminator, and 5 is returned.
    if (wide.size() >= size) {
        wide.copy(fileName, size - 1);
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    wide.copy(fileName, wide.size());
    fileName[wide.size()] = L'\0';
    return static_cast<DWORD>(wide.size());
}

}  // namespace platform
