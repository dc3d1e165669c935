// The client side of control.sock, and the in-process runner for tests.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/host/posix_io.h"
#include "platform/host/service_manager/service_manager.h"
#include "platform/last_error.h"
#include "platform/text.h"

namespace host {
namespace {

ControlAnswer Failure(DWORD code) {
    ControlAnswer answer;
    answer.error = code;
    return answer;
}

// One request line goes to the service's control.sock and one reply line comes back, parsed as
// either ERROR with a code or OK with seven status fields; one deadline bounds the whole exchange,
// not each wait.
ControlAnswer Ask(const std::wstring& name, const std::string& request, DWORD timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto path = ServiceDirectory(name) / "control.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminator; a path too long to connect to reads as a
    // service that is not running.
    if (path.native().size() >= sizeof address.sun_path) return Failure(ERROR_SERVICE_NOT_ACTIVE);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return Failure(ERROR_NOT_ENOUGH_MEMORY);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        // A socket the caller may not use is a refusal, not a service that is not there.
        return Failure(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE);
    // A short send is taken as a service that has gone, without retrying the rest.
    if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return Failure(ERROR_SERVICE_NOT_ACTIVE);

    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is recomputed on each pass, so an interrupted poll or a reply in pieces
        // cannot stretch the deadline.
        if (left.count() <= 0) return Failure(ERROR_SERVICE_REQUEST_TIMEOUT);
        pollfd wait{socket.get(), POLLIN, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Failure(ERROR_SERVICE_REQUEST_TIMEOUT);
        char buffer[256];
        ssize_t n = RetryOnEintr([&] { return ::recv(socket.get(), buffer, sizeof buffer, 0); });
        // The dispatcher returned (the service stopped) before answering.
        if (n <= 0) return Failure(ERROR_SERVICE_NOT_ACTIVE);
        reply.append(buffer, static_cast<std::size_t>(n));
    }

    std::istringstream in(reply);
    std::string verb;
    in >> verb;
    ControlAnswer answer;
    if (verb == "ERROR") {
        // ERROR without a readable code becomes ERROR_INVALID_DATA.
        if (!(in >> answer.error)) answer.error = ERROR_INVALID_DATA;
        return answer;
    }
    SERVICE_STATUS& s = answer.status;
    // The fields come in the order StatusLine writes them: type, state, controls accepted, exit
    // code, service-specific exit code, check point, wait hint; any other verb or a missing field
    // is invalid data.
    if (verb != "OK" || !(in >> s.dwServiceType >> s.dwCurrentState >> s.dwControlsAccepted >> s.dwWin32ExitCode >>
                          s.dwServiceSpecificExitCode >> s.dwCheckPoint >> s.dwWaitHint))
        return Failure(ERROR_INVALID_DATA);
    return answer;
}

// State shared by the test thread and the detached dispatcher thread, guarded by lock; name holds
// the storage the first table entry points at, and the zeroed second entry ends the table.
struct InProcessRun {
    std::mutex lock;
    std::condition_variable changed;
    bool returned = false;
    BOOL result = FALSE;
    DWORD lastError = 0;
    std::wstring name;
    SERVICE_TABLE_ENTRYW table[2] = {};
};

InProcessRun& InProcessService() {
    static InProcessRun* run = new InProcessRun;  // never destroyed: the dispatcher thread is detached
    return *run;
}

}  // namespace

// For code 1 the request is the line CONTROL 1 followed by a newline.
ControlAnswer SendServiceControl(const std::wstring& name, DWORD code, DWORD timeoutMs) {
    return Ask(name, "CONTROL " + std::to_string(code) + "\n", timeoutMs);
}

ControlAnswer QueryServiceStatusOf(const std::wstring& name, DWORD timeoutMs) {
    return Ask(name, "QUERY\n", timeoutMs);
}

void RunServiceInProcess(const std::wstring& name, LPSERVICE_MAIN_FUNCTIONW serviceMain) {
    ::setenv("KESTRANE_SERVICE_NAME", platform::ToUtf8(name).c_str(), 1);
    InProcessRun& run = InProcessService();
    {
        std::lock_guard<std::mutex> guard(run.lock);
        run.returned = false;
        run.name = name;
        run.table[0] = {run.name.data(), serviceMain};
        run.table[1] = {nullptr, nullptr};
    }
    // The thread reads the last error right after the dispatcher returns, then publishes both with
    // returned under the lock and wakes WaitForDispatcherReturn.
    std::thread([&run] {
        BOOL result = platform::StartServiceCtrlDispatcherW(run.table);
        DWORD error = platform::GetLastError();
        std::lock_guard<std::mutex> guard(run.lock);
        run.returned = true;
        run.result = result;
        run.lastError = error;
        run.changed.notify_all();
    }).detach();
    // Serving once a query is answered; a dispatcher that failed returns soon.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Returns as soon as the dispatcher has returned or a status query succeeds; each query waits
    // at most one second, and after ten seconds with neither it returns without a sign.
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(run.lock);
            if (run.returned) return;
        }
        if (QueryServiceStatusOf(name, 1000).error == NO_ERROR) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Waits up to timeoutMs for the dispatcher started by the last RunServiceInProcess to return; on
// timeout it gives false and leaves the outputs alone, and null outputs are skipped.
bool WaitForDispatcherReturn(DWORD timeoutMs, BOOL* result, DWORD* lastError) {
    InProcessRun& run = InProcessService();
    std::unique_lock<std::mutex> guard(run.lock);
    if (!run.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return run.returned; }))
        return false;
    if (result) *result = run.result;
    if (lastError) *lastError = run.lastError;
    return true;
}

}  // namespace host
