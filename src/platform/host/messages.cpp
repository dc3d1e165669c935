#include "platform/messages.h"

#include <cwchar>
#include <map>

#include "platform/host/faults.h"
#include "platform/host/format.h"
#include "platform/last_error.h"

namespace host {
namespace {

// The texts of every code the host layer returns, by Win32 code.
const std::map<DWORD, const wchar_t*>& Texts() {
    static const auto* texts = new std::map<DWORD, const wchar_t*>{
        {0, L"The operation completed successfully."},
        {1, L"Incorrect function."},
        {2, L"The system cannot find the file specified."},
        {3, L"The system cannot find the path specified."},
        {4, L"The system cannot open the file."},
        {5, L"Access is denied."},
        {6, L"The handle is invalid."},
        {8, L"Not enough memory resources are available to process this command."},
        {13, L"The data is invalid."},
        {14, L"Not enough memory resources are available to complete this operation."},
        {31, L"A device attached to the system is not functioning."},
        {32, L"The process cannot access the file because it is being used by another process."},
        {80, L"The file exists."},
        {87, L"The parameter is incorrect."},
        {122, L"The data area passed to a system call is too small."},
        {183, L"Cannot create a file when that file already exists."},
        {234, L"More data is available."},
        {259, L"No more data is available."},
        {1004, L"Invalid flags."},
        {1052, L"The requested control is not valid for this service."},
        {1053, L"The service did not respond to the start or control request in a timely fashion."},
        {1056, L"An instance of the service is already running."},
        {1060, L"The specified service does not exist as an installed service."},
        {1062, L"The service has not been started."},
        {1063, L"The service process could not connect to the service controller."},
        {1072, L"The specified service has been marked for deletion."},
        {1073, L"The specified service already exists."},
        {1167, L"The device is not connected."},
        {1168, L"Element not found."},
        {1784, L"The supplied user buffer is not valid for the requested operation."},
    };
    return *texts;
}

const wchar_t* TextFor(DWORD code) {
    // An HRESULT that wraps a Win32 code has that code's text.
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
    else if (code & 0x80000000u) return nullptr;
    auto it = Texts().find(code);
    return it == Texts().end() ? nullptr : it->second;
}

}  // namespace
}  // namespace host

namespace platform {

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, va_list*) {
    host::RecordCall("FormatMessageW", host::Args(host::AsHex(flags), host::AsHex(messageId), size));
    if (auto fault = host::InjectedFault("FormatMessageW")) {
        SetLastError(*fault);
        return 0;
    }
    const wchar_t* text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? host::TextFor(messageId) : nullptr;
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    std::wstring full = std::wstring(text) + L"\r\n";
    if (!buffer || size < full.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(buffer, full.c_str(), full.size() + 1);
    return static_cast<DWORD>(full.size());
}

}  // namespace platform
