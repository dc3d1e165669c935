// CServiceBase: the base of the process's one service object. It owns the
// status record and reports every state change, runs the service's start
// when the dispatcher calls ServiceMain, turns control codes into calls of
// its virtual operations, and writes the event log.
//
// Threads: ServiceMain and Start (with OnStart) run on the thread the
// dispatcher makes for the service; ServiceControlHandler, and with it every
// other operation, runs on the dispatcher's thread. The two meet only in the
// status record, CheckPointCounter and the start/stop hand-over below, all
// behind one process-wide lock.
//
// Start and stop: a stop (or shutdown) that arrives while Start is still
// running takes over. Start then drops its RUNNING report, and STOPPED is
// reported only after Start has returned, so the dispatcher never returns
// (and the object is never destroyed) while OnStart still uses it. Once
// STOPPED has been reported, nothing more is.
#pragma once

#include <string>

#include "platform/event_log.h"
#include "platform/service_control.h"

namespace kestrane {

class CServiceBase {
public:
    // The one service object; set before the dispatcher starts, never changed.
    static CServiceBase* ServiceInstance;

    static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
    static void WINAPI ServiceControlHandler(DWORD code);

    // Called once the dispatcher has returned, before the process ends.
    // The dispatcher answers a control only after its handler returns, but a
    // handler that reports STOPPED lets the dispatcher return at once; ending
    // the process then could cut that answer off, and the manager would call
    // a clean stop a failure (broken pipe). Waits, bounded, for every running
    // handler to return, then gives the answer a moment to leave.
    static void AwaitControlAnswers();

    explicit CServiceBase(LPCWSTR serviceName);
    CServiceBase(const CServiceBase&) = delete;
    CServiceBase& operator=(const CServiceBase&) = delete;
    virtual ~CServiceBase();

    // Wrappers that report states around the virtual operations; no failure
    // of an operation escapes them.
    void Start(DWORD argc, LPWSTR* argv);
    void Stop();
    void Pause();
    void Continue();
    void Shutdown();

    void SetStatus(DWORD state, DWORD exitCode = NO_ERROR);
    void LogEvent(const std::wstring& message, WORD type);
    void LogError(const std::wstring& operation, DWORD code);

protected:
    virtual void OnStart(DWORD argc, LPWSTR* argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();

    virtual void OnSubscribePose6D();
    virtual void OnSubscribePoint2D();
    virtual void OnSubscribeGesture();
    virtual void OnSubscribeButton();
    virtual void OnUnsubscribePose6D();
    virtual void OnUnsubscribePoint2D();
    virtual void OnUnsubscribeGesture();
    virtual void OnUnsubscribeButton();
    virtual void OnControlCommand5();
    virtual void OnSendDeviceNames();
    virtual void OnSpareCommand1();
    virtual void OnSpareCommand2();
    virtual void OnSpareCommand3();
    virtual void OnControlCommand3();
    virtual void OnControlCommand4();
    virtual void OnControlCommand6();
    virtual void OnControlCommand7();
    virtual void OnCommand141();
    virtual void OnCommand142();
    virtual void OnCommand143();
    virtual void OnCommand144();
    virtual void OnReconnectDevices();
    virtual void OnStartFirmwareUpdate();
    virtual void OnReadBatteryLevel();
    virtual void OnReadOtaInfo();

    LPCWSTR ServiceName;
    SERVICE_STATUS ServiceStatus;
    SERVICE_STATUS_HANDLE StatusHandle = nullptr;

    // Next check point of a pending report; starts at 1, never reset.
    static DWORD CheckPointCounter;

private:
    struct ControlEntry;
    static const ControlEntry ControlTable[];

    // Fills and reports the record; the caller holds the status lock.
    void ReportLocked(DWORD state, DWORD exitCode);
    // Start's last report: dropped when a stop has taken over.
    void EndStart(DWORD state, DWORD exitCode);
    // STOPPED, once Start has returned.
    void ReportStopped();
    // A stop that failed reports the state it found.
    void ResumeAfterFailedStop(DWORD state);
};

}  // namespace kestrane
