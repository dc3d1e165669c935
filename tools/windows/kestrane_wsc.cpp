// kestrane-wsc: drives a Windows service through the service control manager,
// as sc.exe does, including the custom control codes that Wine's sc.exe cannot
// send. Output and exit status match kestrane-sc on the host:
//   kestrane-wsc start NAME | stop NAME | control NAME CODE | query NAME
// On success it prints "STATE: <number> <NAME>" and exits 0; on failure it
// prints "<Call> FAILED <code>" and exits 1.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsvc.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// How long start and stop wait for the service to leave its pending state.
constexpr DWORD PendingLimitMs = 30000;
// Between status queries. With the 30000 ms limit, a service that stays pending is queried at
// waited 0, 100, …, 30000, which is 301 queries and 300 sleeps.
constexpr DWORD PollMs = 100;

// Owns one SC_HANDLE and closes it when destroyed. Copies are deleted so each handle is closed
// once. In wmain the service handle is declared after the manager, so it is closed first.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ~ServiceHandle() {
        if (handle_) CloseServiceHandle(handle_);
    }
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// Any value outside the seven standard states prints as UNKNOWN, though its number is still shown.
const char* StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
        case SERVICE_PAUSED: return "PAUSED";
        default: return "UNKNOWN";
    }
}

// Prints to stdout, not stderr, and returns exit status 1 so callers can return its result
// directly.
int Failed(const char* call, DWORD code) {
    std::printf("%s FAILED %lu\n", call, static_cast<unsigned long>(code));
    return 1;
}

int Succeeded(const SERVICE_STATUS& status) {
    std::printf("STATE: %lu %s\n", static_cast<unsigned long>(status.dwCurrentState), StateName(status.dwCurrentState));
    return 0;
}

// Polls until the service has left `pending`; false when the query fails.
bool WaitWhile(SC_HANDLE service, DWORD pending, SERVICE_STATUS& status) {
    // Each pass queries before checking, so `status` always holds the latest state. Running out of
    // time still returns true with the state left pending; Start and Stop then report that state
    // and exit 1.
    for (DWORD waited = 0;; waited += PollMs) {
        if (!QueryServiceStatus(service, &status)) return false;
        if (status.dwCurrentState != pending || waited >= PendingLimitMs) return true;
        Sleep(PollMs);
    }
}

int Start(SC_HANDLE service) {
    if (!StartServiceW(service, 0, nullptr)) return Failed("StartService", GetLastError());
    SERVICE_STATUS status{};
    if (!WaitWhile(service, SERVICE_START_PENDING, status)) return Failed("QueryServiceStatus", GetLastError());
    // The final state is printed even when it is not RUNNING. Examples are STOPPED if the service
    // quit while starting, or START_PENDING after the time limit. In those cases the exit status
    // is 1 rather than 0.
    if (status.dwCurrentState != SERVICE_RUNNING) {
        Succeeded(status);
        return 1;
    }
    return Succeeded(status);
}

int Stop(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return Failed("ControlService", GetLastError());
    if (!WaitWhile(service, SERVICE_STOP_PENDING, status)) return Failed("QueryServiceStatus", GetLastError());
    if (status.dwCurrentState != SERVICE_STOPPED) {
        Succeeded(status);
        return 1;
    }
    return Succeeded(status);
}

// Sends the code once without waiting. It prints whatever status ControlService returned.
int Control(SC_HANDLE service, DWORD code) {
    SERVICE_STATUS status{};
    if (!ControlService(service, code, &status)) return Failed("ControlService", GetLastError());
    return Succeeded(status);
}

int Query(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return Failed("QueryServiceStatus", GetLastError());
    return Succeeded(status);
}

int Usage() {
    std::fputs("usage: kestrane-wsc start NAME | stop NAME | control NAME CODE | query NAME\n", stderr);
    return 2;
}

}  // namespace

// Usage errors exit 2, separate from the 1 used for failed calls.
int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return Usage();
    const std::wstring command = argv[1];
    const wchar_t* name = argv[2];

    // Every command reads status, so the query right is always requested; each command adds only
    // the rights its call needs.
    DWORD access = SERVICE_QUERY_STATUS;
    DWORD code = 0;
    if (command == L"start") {
        access |= SERVICE_START;
    } else if (command == L"stop") {
        access |= SERVICE_STOP;
    } else if (command == L"control") {
        if (argc < 4) return Usage();
        wchar_t* end = nullptr;
        // Base 0 accepts decimal, "0x" hex or leading-zero octal, so "0x80" and "128" both give
        // 128. Empty input and trailing characters are rejected.
        unsigned long value = std::wcstoul(argv[3], &end, 0);
        if (end == argv[3] || *end != L'\0' || value > 0xFFFFFFFFul) return Usage();
        code = static_cast<DWORD>(value);
        // The code may be any control, including stop, pause, continue, interrogate or a
        // user-defined one, so the handle asks for all of the matching rights.
        access |= SERVICE_USER_DEFINED_CONTROL | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE;
    } else if (command != L"query") {
        return Usage();
    }

    // Connect access is all that OpenServiceW needs from the manager handle.
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return Failed("OpenSCManager", GetLastError());
    ServiceHandle service(OpenServiceW(manager.get(), name, access));
    if (!service) return Failed("OpenService", GetLastError());

    if (command == L"start") return Start(service.get());
    if (command == L"stop") return Stop(service.get());
    if (command == L"control") return Control(service.get(), code);
    return Query(service.get());
}
