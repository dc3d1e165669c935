#include "service/installer.h"

#include <string>

#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/service_control.h"
#include "platform/standard_output.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace kestrane {
namespace {

constexpr wchar_t ServiceName[] = L"KestraneService";
constexpr wchar_t ServiceAccount[] = L"NT AUTHORITY\\LocalService";

void Print(const std::wstring& text) { platform::WriteStandardOutput(text); }

// "<call> failed w/err 0x%08lx\n" with the last error.
void PrintFailure(const wchar_t* call) {
    Print(std::wstring(call) + L" failed w/err 0x" + platform::Hex8(platform::GetLastError()) + L"\n");
}

}  // namespace

void InstallService() {
    wchar_t path[MAX_PATH];
    // A path cut to the buffer names another file (and a longer one could not
    // be started as a service anyway): as much a failure as none at all.
    DWORD length = platform::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        PrintFailure(L"GetModuleFileName");
        return;
    }
    Print(path);  // the next message continues this line
    // The manager reads the path as a command line: unquoted, a blank in it
    // would end the program's name there, and another program could start.
    const std::wstring command = L"\"" + std::wstring(path, length) + L"\"";

    platform::UniqueServiceHandle manager(
        platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        PrintFailure(L"OpenSCManager");
        return;
    }
    platform::UniqueServiceHandle service(platform::CreateServiceW(
        manager.get(), ServiceName, ServiceName, SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, L"", ServiceAccount, nullptr));
    if (!service) {
        PrintFailure(L"CreateService");
        return;
    }
    Print(std::wstring(ServiceName) + L" is installed.\n");
}

void RemoveService() {
    platform::UniqueServiceHandle manager(platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        PrintFailure(L"OpenSCManager");
        return;
    }
    platform::UniqueServiceHandle service(
        platform::OpenServiceW(manager.get(), ServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        PrintFailure(L"OpenService");
        return;
    }

    SERVICE_STATUS status{};
    // A refused stop (the service is not running) is not worth a word.
    if (platform::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        Print(std::wstring(L"Stopping ") + ServiceName + L".");
        platform::Sleep(1000);
        while (platform::QueryServiceStatus(service.get(), &status)) {
            if (status.dwCurrentState != SERVICE_STOP_PENDING) break;
            Print(L".");
            platform::Sleep(1000);
        }
        if (status.dwCurrentState == SERVICE_STOPPED)
            Print(std::wstring(L"\n") + ServiceName + L" is stopped.\n");
        else
            Print(std::wstring(L"\n") + ServiceName + L" failed to stop.\n");
    }

    if (!platform::DeleteService(service.get())) {
        PrintFailure(L"DeleteService");
        return;
    }
    Print(std::wstring(ServiceName) + L" is removed.\n");
}

}  // namespace kestrane
