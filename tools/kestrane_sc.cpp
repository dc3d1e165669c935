// kestrane-sc: the service manager's command line, after sc.exe:
//   start NAME | stop NAME | control NAME CODE | query NAME | delete NAME
// Success prints "STATE: <number> <NAME>"; a failure prints
// "<Call> FAILED <code>" and exits 1; a start that failed also gives, on
// standard error, the reason the manager logged.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/service_manager/service_manager.h"
#include "platform/last_error.h"
#include "platform/service_control.h"
#include "platform/text.h"

namespace {

using platform::UniqueServiceHandle;

// Maps the service manager's state numbers to the names printed after them. Any other number
// prints as UNKNOWN.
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

// Prints the number and the name of the state, as in "STATE: 4 RUNNING", and gives exit status 0.
int Succeeded(const SERVICE_STATUS& status) {
    std::printf("STATE: %u %s\n", static_cast<unsigned>(status.dwCurrentState), StateName(status.dwCurrentState));
    return 0;
}

// Prints the call's name and the code, and gives exit status 1, the same status as a usage error.
int Failed(const char* call, DWORD code) {
    std::printf("%s FAILED %u\n", call, static_cast<unsigned>(code));
    return 1;
}

// Reads platform::GetLastError when it runs, so it is called straight after the failing call,
// before any other platform call.
int Failed(const char* call) { return Failed(call, platform::GetLastError()); }

int Usage() {
    std::fputs(
        "usage: kestrane-sc start NAME | stop NAME | control NAME CODE | query NAME | delete NAME\n"
        "  the host root is $KESTRANE_HOST_ROOT (default $HOME/.kestrane-host)\n",
        stderr);
    return 1;
}

// A service starts when it leaves START_PENDING; ending STOPPED (or its
// process going away) first is a failed start.
int WaitForStart(SC_HANDLE service, std::chrono::steady_clock::time_point deadline) {
    // Polls every 20 ms until the state leaves START_PENDING or the deadline passes. With main's
    // 30-second deadline, that is about 1500 queries at most.
    SERVICE_STATUS status{};
    for (;;) {
        if (!platform::QueryServiceStatus(service, &status)) return Failed("QueryServiceStatus");
        // A stop before running counts as a failed start. The service's exit code is reported, or
        // ERROR_PROCESS_ABORTED when that code is 0.
        if (status.dwCurrentState == SERVICE_STOPPED)
            return Failed("StartService", status.dwWin32ExitCode ? status.dwWin32ExitCode : ERROR_PROCESS_ABORTED);
        // Any state other than STOPPED and START_PENDING counts as started, PAUSED included.
        if (status.dwCurrentState != SERVICE_START_PENDING) return Succeeded(status);
        // The deadline is checked only after the state, so a final state seen just past the
        // deadline still counts.
        if (std::chrono::steady_clock::now() > deadline) return Failed("StartService", ERROR_SERVICE_REQUEST_TIMEOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// What the manager wrote in the event log about a failed start of `name`
// since the log held `before` entries: the reason, for the console.
void PrintStartFailureReasons(const std::wstring& name, std::size_t before) {
    auto entries = host::EventLogEntries();
    std::string source = platform::ToUtf8(host::StartFailureSource), utf8Name = platform::ToUtf8(name);
    // Starts at `before`, so entries that were already in the log before this start are skipped.
    for (std::size_t i = before; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // An entry matches when its source and event id are the start-failure ones and its first
        // string is this service's name. Its second string is the reason printed.
        if (e.source == source && e.id == host::StartFailureEvent && e.strings.size() >= 2 && e.strings[0] == utf8Name)
            std::fprintf(stderr, "%s\n", e.strings[1].c_str());
    }
}

bool ParseCode(const std::string& text, DWORD& code) {
    // At most 10 digits: "4294967295" passes, while "4294967296" fails the range test and any
    // 11-digit text fails here.
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (*end || value > 0xFFFFFFFFul) return false;
    code = static_cast<DWORD>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() < 2) return Usage();
    const std::string& command = words[0];
    std::wstring name = platform::FromUtf8(words[1]);
    DWORD code = 0;
    // Exactly two words for start, stop, query and delete, and three for control, whose code must
    // also parse. Anything else prints usage.
    bool known = (words.size() == 2 && (command == "start" || command == "stop" || command == "query" ||
                                        command == "delete")) ||
                 (words.size() == 3 && command == "control" && ParseCode(words[2], code));
    if (!known) return Usage();

    UniqueServiceHandle manager(platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return Failed("OpenSCManager");
    UniqueServiceHandle service(platform::OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return Failed("OpenService");

    SERVICE_STATUS status{};
    if (command == "start") {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Counts the log entries before starting, so that only entries written by this attempt are
        // searched for reasons.
        std::size_t before = host::EventLogEntries().size();
        int result = platform::StartServiceW(service.get(), 0, nullptr) ? WaitForStart(service.get(), deadline)
                                                                        : Failed("StartService");
        // Reasons are looked up for every failure of a start, whether the start call itself failed
        // or the wait did.
        if (result != 0) PrintStartFailureReasons(name, before);
        return result;
    }
    if (command == "stop" || command == "control") {
        // "stop" sends SERVICE_CONTROL_STOP and "control" sends the parsed code. The state printed
        // is the one ControlService filled in.
        if (!platform::ControlService(service.get(), command == "stop" ? SERVICE_CONTROL_STOP : code, &status))
            return Failed("ControlService");
        return Succeeded(status);
    }
    // Both query and delete read the state first, so delete prints the state the service had just
    // before it was deleted.
    if (!platform::QueryServiceStatus(service.get(), &status)) return Failed("QueryServiceStatus");
    if (command == "delete" && !platform::DeleteService(service.get())) return Failed("DeleteService");
    return Succeeded(status);
}
