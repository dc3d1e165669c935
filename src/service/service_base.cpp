/*
 * Runs the service's life cycle on two threads. ServiceMain registers the control handler and
 * calls Start on the service thread, while ServiceControlHandler, on the dispatcher's thread,
 * looks each code up in a fixed table and calls the matching member. Every state report goes
 * through ReportLocked under the one Handover lock, which numbers pending check points and ignores
 * anything after STOPPED. The startRunning, stopping and runningDropped flags let a stop that
 * arrives during Start hold back Start's RUNNING report and wait for Start to return.
 */
#include "service/service_base.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/debug_output.h"
#include "platform/last_error.h"
#include "platform/owned.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace kestrane {
namespace {

// The status record, CheckPointCounter and the start/stop hand-over are
// changed by the service thread and the dispatcher's thread: one lock for
// all of them, held across each report so reports leave in check-point order.
struct Handover {
    std::mutex lock;
    // Signalled by EndStart; ReportStopped waits on it until startRunning is false.
    std::condition_variable startEnded;
    bool startRunning = false;
    bool stopping = false;        // a stop has taken over from Start
    bool runningDropped = false;  // Start's RUNNING report was dropped for it
    bool stopped = false;         // STOPPED has been reported
    // Notified each time a handler returns; AwaitControlAnswers waits on it for controlsRunning to
    // reach zero.
    std::condition_variable controlsReturned;
    int controlsRunning = 0;      // handlers not yet returned to the dispatcher
};

// Initialisation of a function-local static is thread-safe, so whichever thread calls first, both
// threads share one Handover.
Handover& H() {
    static Handover* handover = new Handover;  // never destroyed: the service thread may outlive main
    return *handover;
}

// RegisterEventSourceW returns null on failure, so null is the empty value; Close deregisters a
// valid handle.
struct EventSourceTraits {
    using Value = HANDLE;
    static Value Empty() { return nullptr; }
    static bool Valid(Value v) { return v != nullptr; }
    static void Close(Value v) { platform::DeregisterEventSource(v); }
};
using EventSource = platform::Owned<EventSourceTraits>;

// How long the process waits at its end for handlers still running, and
// then for the dispatcher to send the last handler's answer.
constexpr auto ControlReturnBound = std::chrono::seconds(30);
constexpr DWORD AnswerGraceMs = 250;

// Room for an error entry's text, terminator included.
constexpr std::size_t MessageCapacity = 260;

}  // namespace

CServiceBase* CServiceBase::ServiceInstance = nullptr;
// Starts at 1 so the first pending report has a nonzero check point: Start's START_PENDING takes
// 1, and a later STOP_PENDING takes 2.
DWORD CServiceBase::CheckPointCounter = 1;

// A pointer to member, called through ServiceInstance, so a derived class's override is the one
// that runs.
struct CServiceBase::ControlEntry {
    DWORD code;
    void (CServiceBase::*run)();
};

// Codes 128 to 149 are in the range Windows leaves to the service; a code missing from the table
// is ignored, and the handler only counts itself in and out.
const CServiceBase::ControlEntry CServiceBase::ControlTable[] = {
    {SERVICE_CONTROL_STOP, &CServiceBase::Stop},
    {SERVICE_CONTROL_PAUSE, &CServiceBase::Pause},
    {SERVICE_CONTROL_CONTINUE, &CServiceBase::Continue},
    {SERVICE_CONTROL_SHUTDOWN, &CServiceBase::Shutdown},
    {128, &CServiceBase::OnSubscribePoint2D},
    {129, &CServiceBase::OnSubscribeGesture},
    {130, &CServiceBase::OnSubscribePose6D},
    {131, &CServiceBase::OnSubscribeButton},
    {132, &CServiceBase::OnControlCommand5},
    {133, &CServiceBase::OnSendDeviceNames},
    {134, &CServiceBase::OnUnsubscribePoint2D},
    {135, &CServiceBase::OnUnsubscribeGesture},
    {136, &CServiceBase::OnUnsubscribePose6D},
    {137, &CServiceBase::OnControlCommand3},
    {138, &CServiceBase::OnControlCommand4},
    {139, &CServiceBase::OnControlCommand6},
    {140, &CServiceBase::OnControlCommand7},
    {141, &CServiceBase::OnCommand141},
    {142, &CServiceBase::OnCommand142},
    {143, &CServiceBase::OnCommand143},
    {144, &CServiceBase::OnCommand144},
    {145, &CServiceBase::OnReconnectDevices},
    {146, &CServiceBase::OnStartFirmwareUpdate},
    {147, &CServiceBase::OnUnsubscribeButton},
    {148, &CServiceBase::OnReadBatteryLevel},
    {149, &CServiceBase::OnReadOtaInfo},
};

// Until the first report, the check point and wait hint are 0 and only stop and shutdown are
// accepted.
CServiceBase::CServiceBase(LPCWSTR serviceName)
    : ServiceName(serviceName),
      ServiceStatus{SERVICE_WIN32_OWN_PROCESS,
                    SERVICE_START_PENDING,
                    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN,
                    NO_ERROR,
                    0,
                    0,
                    0} {}

CServiceBase::~CServiceBase() = default;

void WINAPI CServiceBase::ServiceMain(DWORD argc, LPWSTR* argv) {
    CServiceBase* service = ServiceInstance;
    // The dispatcher called us: nothing may unwind into it. A handler that
    // cannot be registered leaves no way to report a state, so the service
    // logs why and gives up; the manager then sees its main function end.
    try {
        {
            // The lock covers both the flag and the registration, so a stop arriving as soon as
            // the handler exists cannot report before startRunning is set, and its ReportStopped
            // then waits for Start.
            std::lock_guard<std::mutex> guard(H().lock);
            H().startRunning = true;  // before any control can arrive
            service->StatusHandle =
                platform::RegisterServiceCtrlHandlerW(service->ServiceName, &CServiceBase::ServiceControlHandler);
            // Clearing the flag keeps a later ReportStopped from waiting forever for a Start that
            // will never run.
            if (!service->StatusHandle) {
                H().startRunning = false;
                throw platform::GetLastError();
            }
        }
        service->Start(argc, argv);
    } catch (DWORD error) {
        service->LogError(L"RegisterServiceCtrlHandler", error);
    }
}

// The handler counts itself in before dispatching and out after; AwaitControlAnswers relies on
// that count.
void WINAPI CServiceBase::ServiceControlHandler(DWORD code) {
    platform::OutputDebugStringW(L"\n service control handler");
    {
        std::lock_guard<std::mutex> guard(H().lock);
        ++H().controlsRunning;
    }
    for (const ControlEntry& entry : ControlTable) {
        if (entry.code != code) continue;
        try {
            (ServiceInstance->*entry.run)();
        } catch (...) {
            // The wrappers catch their own; a command must not unwind into
            // the dispatcher either.
            platform::OutputDebugStringW(L"\n service control failed");
        }
        break;
    }
    std::lock_guard<std::mutex> guard(H().lock);
    --H().controlsRunning;
    H().controlsReturned.notify_all();
}

// Waits at most 30 s; it sleeps the 250 ms only if every handler returned and STOPPED was
// reported. On a timeout, or with no STOPPED, it returns at once.
void CServiceBase::AwaitControlAnswers() {
    bool handled;
    {
        std::unique_lock<std::mutex> guard(H().lock);
        handled = H().controlsReturned.wait_for(guard, ControlReturnBound,
                                                [] { return H().controlsRunning == 0; });
        handled = handled && H().stopped;
    }
    // Only a stop reported from a handler leaves an answer in flight.
    if (handled) platform::Sleep(AnswerGraceMs);
}

// Also sets startRunning here, so a call that does not come through ServiceMain still makes a
// concurrent stop wait. A DWORD failure becomes STOPPED's exit code; any other failure gives
// STOPPED with NO_ERROR.
void CServiceBase::Start(DWORD argc, LPWSTR* argv) {
    {
        std::lock_guard<std::mutex> guard(H().lock);
        H().startRunning = true;
    }
    try {
        SetStatus(SERVICE_START_PENDING);
        OnStart(argc, argv);
        EndStart(SERVICE_RUNNING, NO_ERROR);
    } catch (DWORD error) {
        LogError(L"Service Start", error);
        EndStart(SERVICE_STOPPED, error);
    } catch (...) {
        LogEvent(L"Service failed to start.", EVENTLOG_ERROR_TYPE);
        EndStart(SERVICE_STOPPED, NO_ERROR);
    }
}

// The state is read before STOP_PENDING so that a failed stop can restore it. For example: a stop
// comes during START_PENDING, OnStart ends and its RUNNING is dropped, then OnStop throws, and
// ResumeAfterFailedStop reports RUNNING.
void CServiceBase::Stop() {
    DWORD original;
    {
        std::lock_guard<std::mutex> guard(H().lock);
        original = ServiceStatus.dwCurrentState;
        H().stopping = true;
    }
    try {
        SetStatus(SERVICE_STOP_PENDING);
        OnStop();
        ReportStopped();
    } catch (DWORD error) {
        LogError(L"Service Stop", error);
        ResumeAfterFailedStop(original);
    } catch (...) {
        LogEvent(L"Service failed to stop.", EVENTLOG_ERROR_TYPE);
        ResumeAfterFailedStop(original);
    }
}

// A failed pause reports RUNNING again; it does not report the state it was in before.
void CServiceBase::Pause() {
    try {
        SetStatus(SERVICE_PAUSE_PENDING);
        OnPause();
        SetStatus(SERVICE_PAUSED);
    } catch (DWORD error) {
        LogError(L"Service Pause", error);
        SetStatus(SERVICE_RUNNING);
    } catch (...) {
        LogEvent(L"Service failed to pause.", EVENTLOG_ERROR_TYPE);
        SetStatus(SERVICE_RUNNING);
    }
}

// A failed resume reports PAUSED again.
void CServiceBase::Continue() {
    try {
        SetStatus(SERVICE_CONTINUE_PENDING);
        OnContinue();
        SetStatus(SERVICE_RUNNING);
    } catch (DWORD error) {
        LogError(L"Service Continue", error);
        SetStatus(SERVICE_PAUSED);
    } catch (...) {
        LogEvent(L"Service failed to resume.", EVENTLOG_ERROR_TYPE);
        SetStatus(SERVICE_PAUSED);
    }
}

// No pending state is reported first. On failure nothing is reported, and the status stays where
// it was.
void CServiceBase::Shutdown() {
    try {
        OnShutdown();
        ReportStopped();
    } catch (DWORD error) {
        LogError(L"Service Shutdown", error);
    } catch (...) {
        LogEvent(L"Service failed to shut down.", EVENTLOG_ERROR_TYPE);
    }
}

void CServiceBase::SetStatus(DWORD state, DWORD exitCode) {
    std::lock_guard<std::mutex> guard(H().lock);
    ReportLocked(state, exitCode);
}

// RUNNING and STOPPED carry check point 0 and do not advance the counter; every other state takes
// the next number. Once STOPPED is out, every call returns before touching the record.
void CServiceBase::ReportLocked(DWORD state, DWORD exitCode) {
    if (H().stopped) return;
    ServiceStatus.dwCurrentState = state;
    ServiceStatus.dwWin32ExitCode = exitCode;
    ServiceStatus.dwWaitHint = 0;
    ServiceStatus.dwCheckPoint =
        (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : CheckPointCounter++;
    platform::SetServiceStatus(StatusHandle, &ServiceStatus);  // nothing to do if the manager refuses
    if (state == SERVICE_STOPPED) H().stopped = true;
}

// Clears startRunning and wakes any waiting ReportStopped. Only RUNNING is dropped during a stop:
// a failed start's STOPPED is still reported, unless the stop has already reported STOPPED first.
void CServiceBase::EndStart(DWORD state, DWORD exitCode) {
    std::lock_guard<std::mutex> guard(H().lock);
    H().startRunning = false;
    if (state == SERVICE_RUNNING && H().stopping)
        H().runningDropped = true;
    else
        ReportLocked(state, exitCode);
    H().startEnded.notify_all();
}

// Sets stopping itself, so Shutdown, which does not go through Stop, also makes EndStart drop
// RUNNING. The wait releases the lock while it blocks on the dispatcher's thread.
void CServiceBase::ReportStopped() {
    std::unique_lock<std::mutex> guard(H().lock);
    H().stopping = true;
    H().startEnded.wait(guard, [] { return !H().startRunning; });
    ReportLocked(SERVICE_STOPPED, NO_ERROR);
}

// Clears both flags, so a later Start or stop starts from a clean hand-over.
void CServiceBase::ResumeAfterFailedStop(DWORD state) {
    std::lock_guard<std::mutex> guard(H().lock);
    H().stopping = false;
    // Start finished meanwhile and left its RUNNING report to the stop.
    if (state == SERVICE_START_PENDING && H().runningDropped) state = SERVICE_RUNNING;
    H().runningDropped = false;
    ReportLocked(state, NO_ERROR);
}

// Registers a source for each call. If registration fails, the message is lost without a word. The
// insertion strings are the service name, then the message.
void CServiceBase::LogEvent(const std::wstring& message, WORD type) {
    EventSource source(platform::RegisterEventSourceW(nullptr, ServiceName));
    if (!source) return;
    LPCWSTR strings[2] = {ServiceName, message.c_str()};
    platform::ReportEventW(source.get(), type, 0, 0, nullptr, 2, 0, strings, nullptr);
}

// Cut to 259 characters, so the text and its terminator fit in MessageCapacity.
void CServiceBase::LogError(const std::wstring& operation, DWORD code) {
    std::wstring text = operation + L" failed w/err 0x" + platform::Hex8(code);
    if (text.size() > MessageCapacity - 1) text.resize(MessageCapacity - 1);
    LogEvent(text, EVENTLOG_ERROR_TYPE);
}

// The defaults do nothing, so a code in the table with no override just returns to the handler.
void CServiceBase::OnStart(DWORD, LPWSTR*) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}
void CServiceBase::OnSubscribePose6D() {}
void CServiceBase::OnSubscribePoint2D() {}
void CServiceBase::OnSubscribeGesture() {}
void CServiceBase::OnSubscribeButton() {}
void CServiceBase::OnUnsubscribePose6D() {}
void CServiceBase::OnUnsubscribePoint2D() {}
void CServiceBase::OnUnsubscribeGesture() {}
void CServiceBase::OnUnsubscribeButton() {}
void CServiceBase::OnControlCommand5() {}
void CServiceBase::OnSendDeviceNames() {}
void CServiceBase::OnSpareCommand1() {}
void CServiceBase::OnSpareCommand2() {}
void CServiceBase::OnSpareCommand3() {}
void CServiceBase::OnControlCommand3() {}
void CServiceBase::OnControlCommand4() {}
void CServiceBase::OnControlCommand6() {}
void CServiceBase::OnControlCommand7() {}
void CServiceBase::OnCommand141() {}
void CServiceBase::OnCommand142() {}
void CServiceBase::OnCommand143() {}
void CServiceBase::OnCommand144() {}
void CServiceBase::OnReconnectDevices() {}
void CServiceBase::OnStartFirmwareUpdate() {}
void CServiceBase::OnReadBatteryLevel() {}
void CServiceBase::OnReadOtaInfo() {}

}  // namespace kestrane
