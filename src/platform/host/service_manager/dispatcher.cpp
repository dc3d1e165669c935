// The dispatcher side of the service manager stand-in: the service's main
// function on a thread of its own, control.sock served on the caller's
// thread, status reports kept and appended to status.jsonl.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <systemd/sd-daemon.h>

#include "platform/debug_output.h"
#include "platform/host/case_blind.h"
#include "platform/event_log.h"
#include "platform/host/ble/device_simulator.h"
#include "platform/host/ble/device_world.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/host/host_root.h"
#include "platform/host/posix_io.h"
#include "platform/host/service_manager/service_manager.h"
#include "platform/last_error.h"
#include "platform/service_control.h"
#include "platform/text.h"

namespace host {

// Both sides find control.sock and status.jsonl here: for the name probe, <host
// root>/services/probe.
std::filesystem::path ServiceDirectory(const std::wstring& name) {
    return HostRoot() / "services" / platform::ToUtf8(name);
}

namespace {

// The process's one dispatcher, every field guarded by lock: StartServiceCtrlDispatcherW resets
// it, RegisterServiceCtrlHandlerW and SetServiceStatus update it, and changed is signalled when
// status, mainReturned or running change.
struct Dispatcher {
    std::mutex lock;
    std::condition_variable changed;
    bool running = false;  // a dispatcher call is serving
    std::wstring name;
    std::filesystem::path directory;
    // Null until RegisterServiceCtrlHandlerW; controls and status reports are refused without it.
    LPHANDLER_FUNCTION handler = nullptr;
    bool mainReturned = false;
    // The last status, which QUERY replies carry and Admit checks controls against.
    SERVICE_STATUS status{};
    bool reported = false;  // status came from the service, not the stand-in's start
    // Set once SERVICE_STOPPED is recorded; it ends the serving loop and refuses further controls.
    bool stopped = false;
    // The two ends of a non-blocking pipe; a byte written to it wakes the serving loop's poll, and
    // both are -1 when no dispatcher is serving.
    int wakeRead = -1;
    int wakeWrite = -1;
    // The argument vector handed to the main function stays valid for good.
    std::wstring argument;
    // argv[0] points into argument and argv[1] stays null, so the main function sees one argument,
    // the service name.
    LPWSTR argv[2] = {nullptr, nullptr};
};

Dispatcher& TheDispatcher() {
    static Dispatcher* dispatcher = new Dispatcher;  // never destroyed: the service thread outlives main
    return *dispatcher;
}

// The one status handle of the process.
SERVICE_STATUS_HANDLE StatusHandle() { return &TheDispatcher(); }

// Called with the lock held; the pipe is non-blocking, so a full pipe drops the byte instead of
// blocking, and a pipe that is already full still wakes the loop.
void Wake(Dispatcher& d) {
    char byte = 1;
    if (d.wakeWrite >= 0) (void)!::write(d.wakeWrite, &byte, 1);
}

// Under systemd (Type=notify) the service's own reports say when it is
// ready and when it is stopping; without NOTIFY_SOCKET these do nothing.
void NotifySystemd(const SERVICE_STATUS& status) {
    switch (status.dwCurrentState) {
        case SERVICE_RUNNING: sd_notify(0, "READY=1\nSTATUS=running"); break;
        case SERVICE_STOP_PENDING: sd_notify(0, "STOPPING=1\nSTATUS=stopping"); break;
        case SERVICE_STOPPED:
            sd_notifyf(0, "STOPPING=1\nSTATUS=stopped\nERRNO=%u", static_cast<unsigned>(status.dwWin32ExitCode));
            break;
        default: break;
    }
}

// Called with the dispatcher's lock held.
void Record(Dispatcher& d, const SERVICE_STATUS& status) {
    d.status = status;
    d.reported = true;
    nlohmann::ordered_json line = {{"state", status.dwCurrentState},
                           {"exitCode", status.dwWin32ExitCode},
                           {"checkPoint", status.dwCheckPoint},
                           {"waitHint", status.dwWaitHint},
                           {"controlsAccepted", status.dwControlsAccepted}};
    std::error_code ignored;
    // The directory is made again in case it has gone; failure to open or write the file is
    // ignored, and the report still counts in memory.
    MakeDirectories(d.directory, ignored);
    UniqueFd file(::open((d.directory / "status.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (file.valid()) {
        ::fchmod(file.get(), 0600);
        WriteAll(file.get(), line.dump() + "\n");
    }
    // A stop ends the serving loop: the wake byte gets it past its poll to see stopped.
    if (status.dwCurrentState == SERVICE_STOPPED) {
        d.stopped = true;
        Wake(d);
    }
    NotifySystemd(status);
    d.changed.notify_all();
}

std::string StatusLine(const SERVICE_STATUS& s) {
    std::ostringstream out;
    out << "OK " << s.dwServiceType << ' ' << s.dwCurrentState << ' ' << s.dwControlsAccepted << ' '
        << s.dwWin32ExitCode << ' ' << s.dwServiceSpecificExitCode << ' ' << s.dwCheckPoint << ' '
        << s.dwWaitHint << '\n';
    return out.str();
}

std::string ErrorLine(DWORD code) { return "ERROR " + std::to_string(code) + "\n"; }

// Whether `code` may reach the handler now; NO_ERROR or the sender's error.
DWORD Admit(const Dispatcher& d, long code) {
    if (d.stopped) return ERROR_SERVICE_NOT_ACTIVE;
    // Interrogate and the user-defined codes 128 to 255 need only a handler, no accept bit.
    if (code == SERVICE_CONTROL_INTERROGATE || (code >= 128 && code <= 255)) {
        return d.handler ? NO_ERROR : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // Unknown codes are refused before the handler check; the four standard ones need both a
    // handler and their bit in the last status's dwControlsAccepted, so a pause against a status
    // that accepts only stop gives ERROR_INVALID_SERVICE_CONTROL.
    DWORD needs = 0;
    switch (code) {
        case SERVICE_CONTROL_STOP: needs = SERVICE_ACCEPT_STOP; break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: needs = SERVICE_ACCEPT_PAUSE_CONTINUE; break;
        case SERVICE_CONTROL_SHUTDOWN: needs = SERVICE_ACCEPT_SHUTDOWN; break;
        default: return ERROR_INVALID_PARAMETER;
    }
    if (!d.handler) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    return (d.status.dwControlsAccepted & needs) ? NO_ERROR : ERROR_INVALID_SERVICE_CONTROL;
}

// Answers one request line: QUERY gives the current status, CONTROL with a code runs the handler
// if Admit lets it through, anything else is ERROR_INVALID_PARAMETER.
std::string Serve(Dispatcher& d, const std::string& request) {
    std::istringstream in(request);
    std::string verb;
    in >> verb;
    if (verb == "QUERY") {
        std::lock_guard<std::mutex> guard(d.lock);
        return StatusLine(d.status);
    }
    long code = -1;
    if (verb != "CONTROL" || !(in >> code)) return ErrorLine(ERROR_INVALID_PARAMETER);
    LPHANDLER_FUNCTION handler = nullptr;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (DWORD refused = Admit(d, code)) return ErrorLine(refused);
        handler = d.handler;
    }
    // The handler runs without the lock, since a handler calling SetServiceStatus, which takes
    // that lock, would otherwise deadlock; the reply then carries whatever status the handler
    // reported.
    handler(static_cast<DWORD>(code));
    std::lock_guard<std::mutex> guard(d.lock);
    return StatusLine(d.status);
}

// Reads until a newline, an end of stream, an error, the five-second timeout, or at least 256
// bytes, and returns the text before the first newline, or all of it when none came.
std::string ReadRequest(int fd) {
    timeval limit{5, 0};  // a silent client must not hold the dispatcher for long
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[128];
    while (request.find('\n') == std::string::npos && request.size() < 256) {
        ssize_t n = RetryOnEintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return request.substr(0, request.find('\n'));
}

// Binds and listens on the socket path, returning the descriptor, or -1 with errno from the step
// that failed, kept across the close.
int Listen(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());  // left behind by a dispatcher that did not return
    // Whoever may connect may stop the service: its owner alone.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void RunMain(LPSERVICE_MAIN_FUNCTIONW main) {
    Dispatcher& d = TheDispatcher();
    try {
        main(1, d.argv);
    } catch (...) {
        // On Windows this ends the process; here the stand-in records it the
        // same way as a main function that gave up.
        platform::OutputDebugStringW(L"\nservice main function ended by an exception\n");
    }
    std::lock_guard<std::mutex> guard(d.lock);
    d.mainReturned = true;
    // A main function that returns or throws before registering a handler could never report a
    // stop, so STOPPED with ERROR_PROCESS_ABORTED is recorded, keeping the other fields of the
    // last status; with a handler registered the dispatcher keeps serving until a STOPPED report.
    if (!d.handler && !d.stopped) {
        SERVICE_STATUS aborted = d.status;
        aborted.dwCurrentState = SERVICE_STOPPED;
        aborted.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        aborted.dwCheckPoint = 0;
        aborted.dwWaitHint = 0;
        Record(d, aborted);
    }
    d.changed.notify_all();
}

// The start ends before the service's main function runs: STOPPED with
// ERROR_INVALID_DATA, and the reason in the event log and the output.
void RefuseStart(Dispatcher& d, const std::wstring& name, const std::string& reason) {
    // The reason goes to stderr, and to the event log only when the source can be registered, with
    // the service name and the reason as its two strings.
    std::fprintf(stderr, "kestrane host: %s; the service does not start\n", reason.c_str());
    HANDLE source = platform::RegisterEventSourceW(nullptr, StartFailureSource);
    if (source) {
        std::wstring text = platform::FromUtf8(reason);
        LPCWSTR strings[] = {name.c_str(), text.c_str()};
        platform::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, StartFailureEvent, nullptr, 2, 0, strings, nullptr);
        platform::DeregisterEventSource(source);
    }
    std::lock_guard<std::mutex> guard(d.lock);
    SERVICE_STATUS refused = d.status;
    refused.dwCurrentState = SERVICE_STOPPED;
    refused.dwWin32ExitCode = ERROR_INVALID_DATA;
    // Recording STOPPED sets stopped, so the serving loop ends on its first check.
    Record(d, refused);
}

}  // namespace

// Reads every report in status.jsonl; lines that do not parse as JSON objects are skipped, missing
// keys read as 0, and a missing file gives an empty list.
std::vector<StatusReport> StatusReports(const std::wstring& name) {
    std::vector<StatusReport> reports;
    // Holding the lock keeps this process's Record from appending a line while it is read.
    std::lock_guard<std::mutex> guard(TheDispatcher().lock);
    std::ifstream in(ServiceDirectory(name) / "status.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        reports.push_back({j.value("state", DWORD{0}), j.value("exitCode", DWORD{0}), j.value("checkPoint", DWORD{0}),
                           j.value("waitHint", DWORD{0}), j.value("controlsAccepted", DWORD{0})});
    }
    return reports;
}

// True once a recorded status has the state; the initial START_PENDING set by the dispatcher does
// not count. False when timeoutMs passes first.
bool WaitForServiceState(DWORD state, DWORD timeoutMs) {
    Dispatcher& d = TheDispatcher();
    std::unique_lock<std::mutex> guard(d.lock);
    return d.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return d.reported && d.status.dwCurrentState == state; });
}

}  // namespace host

namespace platform {

// Only the first table entry's main function is used, and the service name comes from
// ServiceNameOfProcess, not the table; control.sock is served on this thread until STOPPED is
// recorded, then TRUE is returned, also after a refused start.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceStartTable) {
    if (auto fault = host::EnterCall(
            host::call::StartServiceCtrlDispatcherW,
            serviceStartTable && serviceStartTable->lpServiceName ? serviceStartTable->lpServiceName : L"")) {
        SetLastError(*fault);
        return FALSE;
    }
    std::wstring name = FromUtf8(host::ServiceNameOfProcess());
    if (name.empty()) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    if (!serviceStartTable || !serviceStartTable->lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    host::Dispatcher& d = host::TheDispatcher();
    int listener = -1;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        // One dispatcher at a time per process; a second call while one serves fails.
        if (d.running) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        d.name = name;
        d.directory = host::ServiceDirectory(name);
        std::error_code ignored;
        host::MakeDirectories(d.directory, ignored);
        listener = host::Listen(d.directory / "control.sock");
        int wake[2];
        // Failure of the socket or the pipe leaves running false and reports ERROR_ACCESS_DENIED.
        if (listener < 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            if (listener >= 0) ::close(listener);
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        d.running = true;
        d.wakeRead = wake[0];
        d.wakeWrite = wake[1];
        d.handler = nullptr;
        d.mainReturned = false;
        d.reported = false;
        d.stopped = false;
        d.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
        d.argument = name;
        d.argv[0] = d.argument.data();
        d.changed.notify_all();
    }
    // Started by another supervisor (systemd runs the program itself): the
    // manager's records name this process, so that kestrane-sc sees it run.
    if (std::getenv("NOTIFY_SOCKET")) host::RecordRunOfThisProcess(name);
    // A device file that cannot be used is a setting to fix, not a service to
    // run without devices: the start fails, with the reason where people look.
    std::optional<std::string> problem;
    // The device file is checked only when simulated devices are in use.
    if (host::UsesSimulatedDevices()) problem = host::DeviceFileProblem();
    if (problem) {
        host::RefuseStart(d, name, *problem);
    } else {
        // While the service runs, people can act on its devices (kestrane-blesim).
        host::StartDeviceSimulatorServer();
        // The main function's thread is detached; the loop below does not wait for it to return.
        std::thread(host::RunMain, serviceStartTable->lpServiceProc).detach();
    }

    bool outOfDescriptors = false;  // an episode, logged once
    bool rest = false;              // the listener sits out one pause
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(d.lock);
            if (d.stopped) break;
        }
        // While descriptors have run out the listener stays ready and accept
        // keeps failing: for a pause only the wake-up is watched.
        pollfd waits[2] = {{d.wakeRead, POLLIN, 0}, {listener, POLLIN, 0}};
        // In a rest only the wake pipe is watched, for at most ExhaustionPauseMs; otherwise both,
        // with no timeout. Accept failing with EMFILE sets rest, the next pass watches only the
        // pipe for up to 100 ms and skips accept, and the pass after watches the listener again.
        const int ready = ::poll(waits, rest ? 1 : 2, rest ? host::ExhaustionPauseMs : -1);
        const bool resting = std::exchange(rest, false);
        // A failed poll, as after a signal, starts the pass again.
        if (ready < 0) continue;
        if (waits[0].revents) {
            char drain[16];
            while (::read(d.wakeRead, drain, sizeof drain) > 0) {
            }
        }
        if (resting || !(waits[1].revents & POLLIN)) continue;
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            const int error = errno;
            const bool exhausted = host::OutOfDescriptors(error);
            // Only the first exhaustion of an episode is logged; a successful accept ends the
            // episode, while other accept errors are not logged and cause no pause.
            if (exhausted && !outOfDescriptors)
                platform::OutputDebugStringW(
                    platform::FromUtf8("control.sock: accept failed: " + std::string(std::strerror(error)) + "\n")
                        .c_str());
            outOfDescriptors = rest = exhausted;
            continue;
        }
        outOfDescriptors = false;
        // Clients are served one at a time on this thread; a silent one holds the loop up to
        // ReadRequest's timeout.
        std::string request = host::ReadRequest(client);
        host::SendAll(client, host::Serve(d, request));
        ::close(client);
    }

    ::close(listener);
    // The socket file is removed so clients see no service; the pipe ends are closed and set to -1
    // under the lock, so a later Wake writes nothing.
    std::error_code ignored;
    std::filesystem::remove(d.directory / "control.sock", ignored);
    std::lock_guard<std::mutex> guard(d.lock);
    ::close(d.wakeRead);
    ::close(d.wakeWrite);
    d.wakeRead = d.wakeWrite = -1;
    d.running = false;
    d.changed.notify_all();
    return TRUE;
}

// Registers the control handler for the running dispatcher when serviceName matches its name
// ignoring case; a later call replaces the handler, and every success returns the same handle.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handlerProc) {
    if (auto fault = host::EnterCall(host::call::RegisterServiceCtrlHandlerW, serviceName)) {
        SetLastError(*fault);
        return nullptr;
    }
    if (!handlerProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    host::Dispatcher& d = host::TheDispatcher();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.running || !serviceName || !host::SameIgnoringCase(serviceName, d.name)) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    d.handler = handlerProc;
    return host::StatusHandle();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS serviceStatus) {
    if (auto fault =
            host::EnterCall(host::call::SetServiceStatus,
                            serviceStatus ? host::Args(serviceStatus->dwCurrentState, serviceStatus->dwWin32ExitCode,
                                                       serviceStatus->dwCheckPoint, serviceStatus->dwWaitHint,
                                                       serviceStatus->dwControlsAccepted)
                                          : std::string("null"))) {
        SetLastError(*fault);
        return FALSE;
    }
    host::Dispatcher& d = host::TheDispatcher();
    std::lock_guard<std::mutex> guard(d.lock);
    if (statusHandle != host::StatusHandle() || !d.handler) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // States outside SERVICE_STOPPED through SERVICE_PAUSED are refused as invalid data; a null
    // status is refused the same way.
    if (!serviceStatus || serviceStatus->dwCurrentState < SERVICE_STOPPED ||
        serviceStatus->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    host::Record(d, *serviceStatus);
    return TRUE;
}

}  // namespace platform
