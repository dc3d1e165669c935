// The service manager stand-in of the host layer: how it recognises a
// process it started, the control socket its dispatcher serves, a client for
// that socket, and the controls tests use to run a service in process. The
// logic never includes this header.
//
// A process started by the service manager
//   The manager's start (StartServiceW, `kestrane-sc start NAME`) launches the
//   configured executable with KESTRANE_SERVICE_NAME=<name> and
//   KESTRANE_HOST_ROOT=<root> in its environment, working directory
//   <root>/services/<name>/, output to output.log there, and writes the pid
//   file. KESTRANE_SERVICE_NAME is the mark: StartServiceCtrlDispatcherW in a
//   process without it fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as
//   a console start does on Windows, and the debug output of a process with it
//   goes to <root>/debug.log. The dispatcher serves the service of that name
//   (the table's first entry: an own-process service).
//
// The manager's records, per service, under <root>/services/<name>/
//   config.json  the registration (CreateServiceW; DeleteService removes it,
//                or, while the service's process runs, marks it with
//                "markedForDelete": the service can still be queried and
//                stopped but not started, and is removed once its process
//                has gone, as on Windows)
//   pid          the process id of the last start
//   run.json     {"pid", "reportsBefore"}: the last start, and how many lines
//                status.jsonl had before it, so its own reports can be told
//                from earlier runs'
//   output.log   the service's standard output and error, appended to
//   The service's state, for QueryServiceStatus, is its latest report of the
//   last run; START_PENDING while its process runs before reporting; STOPPED
//   with ERROR_PROCESS_ABORTED when the process ended without reporting
//   STOPPED. A process whose pid file names it counts as running only while it
//   is alive, not a zombie, and has KESTRANE_SERVICE_NAME=<name> in its
//   environment (a recycled pid does not count).
//   StartServiceW starts the executable as a grandchild in a session of its
//   own, with no descriptor, signal disposition or mask of the caller's, and
//   creates <root>/drive_c. The start's arguments are not passed on: the
//   dispatcher hands the service its name alone.
//   The registered binary path is read as a command line, as on Windows: a
//   quoted first word is the program; an unquoted one may end at any blank,
//   and the first prefix that names a file is run (so a path with blanks
//   must be quoted). The words after the program are its arguments.
//   OpenSCManagerW asking to create services checks that the caller may write
//   <root>/services; tests stand in for a root it may not write with
//   FailCall("HostRootAccess", 1, ERROR_ACCESS_DENIED).
//
// The control socket
//   A Unix stream socket at <root>/services/<name>/control.sock, served by the
//   dispatcher on the thread that called it, from the moment it starts until
//   it returns (the socket file is then removed). One request per
//   connection; one ASCII line each way, ended by '\n', numbers in decimal:
//
//     CONTROL <code>   hand <code> to the handler and answer once it has
//                      returned
//     QUERY            answer with the latest status report
//
//   Answers:
//     OK <type> <state> <accepted> <exit> <specific> <checkPoint> <waitHint>
//                      the SERVICE_STATUS fields in order, as last reported
//                      (after the handler returned, for CONTROL)
//     ERROR <code>     a Win32 code: ERROR_INVALID_SERVICE_CONTROL (a
//                      stop, pause, continue or shutdown the status does not
//                      accept), ERROR_INVALID_PARAMETER (a code other than
//                      1-5 and 128-255, or a malformed request),
//                      ERROR_SERVICE_CANNOT_ACCEPT_CTRL (no handler
//                      registered yet), ERROR_SERVICE_NOT_ACTIVE (the
//                      service has reported STOPPED)
//
//   Requests are served one at a time in the order they were accepted. The
//   client bounds its wait: no answer within 30 s of sending the request
//   (time spent waiting behind another request included) is
//   ERROR_SERVICE_REQUEST_TIMEOUT. A socket that is missing or refuses the
//   connection means the service is not running: ERROR_SERVICE_NOT_ACTIVE.
//
// Status reports
//   Every SetServiceStatus report is also appended to
//   <root>/services/<name>/status.jsonl as
//   {"state","exitCode","checkPoint","waitHint","controlsAccepted"}. When the
//   service's main function returns without ever having registered a
//   handler, the stand-in records STOPPED with ERROR_PROCESS_ABORTED, as the
//   manager does for a service process that goes away, and the dispatcher
//   returns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/host/thread_pool.h"
#include "platform/service_control.h"

namespace host {

// <root>/services/<name>: the service's directory under the host root.
std::filesystem::path ServiceDirectory(const std::wstring& name);

// ---- the control socket, client side ----

struct ControlAnswer {
    DWORD error = NO_ERROR;  // NO_ERROR, or the Win32 code of the failure
    SERVICE_STATUS status{};  // valid when error is NO_ERROR
};

// Sends one control code to the running service `name` and waits for the
// handler, at most `timeoutMs`.
ControlAnswer SendServiceControl(const std::wstring& name, DWORD code, DWORD timeoutMs = 30000);
// The latest status report of the running service `name`.
ControlAnswer QueryServiceStatusOf(const std::wstring& name, DWORD timeoutMs = 30000);

// Writes the pid file and run.json for this process as the last run of
// `name`, as the manager's start does: for a service another supervisor
// (systemd) started.
void RecordRunOfThisProcess(const std::wstring& name);

// ---- running a service in this process, for tests ----

// Marks this process as started by the manager as `name` (sets
// KESTRANE_SERVICE_NAME: call it before other threads run) and calls
// StartServiceCtrlDispatcherW with { name, serviceMain } on a detached thread
// of its own, standing in for the main thread. Returns once the dispatcher
// serves its control socket, or has failed.
void RunServiceInProcess(const std::wstring& name, LPSERVICE_MAIN_FUNCTIONW serviceMain);
// Waits for that dispatcher call to return; false when `timeoutMs` passes
// first. `lastError` gets the call's last error when it returned FALSE.
bool WaitForDispatcherReturn(DWORD timeoutMs, BOOL* result = nullptr, DWORD* lastError = nullptr);
// Waits until the in-process service's latest report has `state` (the
// status the stand-in assumes before the first report does not count).
bool WaitForServiceState(DWORD state, DWORD timeoutMs);

// One line of status.jsonl.
struct StatusReport {
    DWORD state = 0;
    DWORD exitCode = 0;
    DWORD checkPoint = 0;
    DWORD waitHint = 0;
    DWORD controlsAccepted = 0;
};
// Every report of the service `name` so far, oldest first (from status.jsonl).
std::vector<StatusReport> StatusReports(const std::wstring& name);

// ---- the event log ----

// The entry the manager writes when a service's start fails before its main
// function runs, as Windows's manager does: strings { service name, reason }.
inline constexpr const wchar_t* StartFailureSource = L"Service Control Manager";
inline constexpr DWORD StartFailureEvent = 7000;

// One line of <root>/eventlog.jsonl.
struct EventLogEntry {
    std::string time;
    std::string source;
    WORD type = 0;
    WORD category = 0;
    DWORD id = 0;
    std::vector<std::string> strings;
};
// Every entry so far, oldest first.
std::vector<EventLogEntry> EventLogEntries();

}  // namespace host
