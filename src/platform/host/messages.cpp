/*
 * Host form of FormatMessageW: only FORMAT_MESSAGE_FROM_SYSTEM gives text, looked up by code in a
 * fixed table of English messages. The text gets a CRLF and is copied into the caller's buffer.
 * Source, language and arguments are never used, so an insert such as %1 comes back as written.
 * Codes without text fail with ERROR_MR_MID_NOT_FOUND.
 */
#include "platform/messages.h"

#include <cwchar>
#include <map>

#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/last_error.h"
#include "platform/service_control.h"

namespace host {
namespace {

// The texts of every code the host layer returns, by Win32 code.
const std::map<DWORD, const wchar_t*>& Texts() {
    // Built on first use and never destroyed, so late callers during exit still find it.
    static const auto* texts = new std::map<DWORD, const wchar_t*>{
        {ERROR_SUCCESS, L"The operation completed successfully."},
        {ERROR_INVALID_FUNCTION, L"Incorrect function."},
        {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified."},
        {ERROR_TOO_MANY_OPEN_FILES, L"The system cannot open the file."},
        {ERROR_ACCESS_DENIED, L"Access is denied."},
        {ERROR_INVALID_HANDLE, L"The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command."},
        {ERROR_INVALID_DATA, L"The data is invalid."},
        {ERROR_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
        {ERROR_GEN_FAILURE, L"A device attached to the system is not functioning."},
        {ERROR_SHARING_VIOLATION, L"The process cannot access the file because it is being used by another process."},
        {ERROR_FILE_EXISTS, L"The file exists."},
        {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
        {ERROR_DISK_FULL, L"There is not enough space on the disk."},
        {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, L"The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists."},
        {ERROR_BAD_EXE_FORMAT, L"%1 is not a valid Win32 application."},
        {ERROR_MORE_DATA, L"More data is available."},
        {ERROR_NO_MORE_ITEMS, L"No more data is available."},
        {ERROR_INVALID_FLAGS, L"Invalid flags."},
        {ERROR_INVALID_SERVICE_CONTROL, L"The requested control is not valid for this service."},
        {ERROR_SERVICE_REQUEST_TIMEOUT, L"The service did not respond to the start or control request in a timely fashion."},
        {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, L"The service cannot accept control messages at this time."},
        {ERROR_SERVICE_ALREADY_RUNNING, L"An instance of the service is already running."},
        {ERROR_PROCESS_ABORTED, L"The process terminated unexpectedly."},
        {ERROR_SERVICE_DOES_NOT_EXIST, L"The specified service does not exist as an installed service."},
        {ERROR_SERVICE_NOT_IN_EXE, L"The executable program that this service is configured to run in does not implement the service."},
        {ERROR_SERVICE_NOT_ACTIVE, L"The service has not been started."},
        {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, L"The service process could not connect to the service controller."},
        {ERROR_SERVICE_MARKED_FOR_DELETE, L"The specified service has been marked for deletion."},
        {ERROR_SERVICE_EXISTS, L"The specified service already exists."},
        {ERROR_DEVICE_NOT_CONNECTED, L"The device is not connected."},
        {ERROR_NOT_FOUND, L"Element not found."},
        {ERROR_INVALID_USER_BUFFER, L"The supplied user buffer is not valid for the requested operation."},
    };
    return *texts;
}

// Example: 0x80070002 becomes 2 and gets that code's text. Any other value with the high bit set
// has no text, and values without it are looked up as they are.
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
    if (auto fault = host::EnterCall(host::call::FormatMessageW, host::AsHex(flags), host::AsHex(messageId), size)) {
        SetLastError(*fault);
        return 0;
    }
    // Without FORMAT_MESSAGE_FROM_SYSTEM no message is ever found.
    const wchar_t* text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? host::TextFor(messageId) : nullptr;
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    std::wstring full = std::wstring(text) + L"\r\n";
    // size counts wide characters, terminator included. Example: a 20-character text becomes 22
    // with CRLF, so size must be at least 23.
    if (!buffer || size < full.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Copies the terminator too.
    std::wmemcpy(buffer, full.c_str(), full.size() + 1);
    // The count returned leaves out the terminator: 22 in the example above.
    return static_cast<DWORD>(full.size());
}

}  // namespace platform
