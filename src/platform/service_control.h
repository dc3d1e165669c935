// Service control family: the service control manager as a service process
// sees it (the dispatcher, the control handler, status reports).
//
// Contract (as on Windows):
// - StartServiceCtrlDispatcherW connects the calling thread, normally the
//   main thread, to the service manager and blocks. It runs the table's first
//   entry (an own-process service) on a new thread of its own, passing one
//   argument, the service name. It hands each control code to the registered
//   handler on the calling thread, one at a time. It returns TRUE once the
//   service has reported SERVICE_STOPPED. Fails (FALSE, last error set) with
//   ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started
//   by the service manager, and with ERROR_SERVICE_ALREADY_RUNNING when a
//   dispatcher of this process already runs.
// - RegisterServiceCtrlHandlerW returns the handle that status reports name,
//   or null with the last error set (ERROR_SERVICE_NOT_IN_EXE when no
//   dispatcher of this process serves that name). Any thread; does not block.
// - SetServiceStatus reports the whole record; the manager keeps the latest
//   for queries. FALSE with ERROR_INVALID_HANDLE for an unknown handle. Any
//   thread; does not block.
// - Which controls reach the handler: interrogate (4) and 128-255 always;
//   stop (1), pause (2), continue (3) and shutdown (5) only when the last
//   reported status accepts them (else the sender gets
//   ERROR_INVALID_SERVICE_CONTROL); any other code is refused with
//   ERROR_INVALID_PARAMETER. The sender waits for the handler to return, at
//   most 30 s (then ERROR_SERVICE_REQUEST_TIMEOUT).
// - A handler must return promptly and must not let an exception escape.
//
// The manager as its clients see it (installer, control programs). Every
// call may block on the manager; any thread; FALSE or null with the last
// error set on failure:
// - OpenSCManagerW opens the local machine's manager (machine null, database
//   null or SERVICES_ACTIVE_DATABASEW). ERROR_ACCESS_DENIED when the access
//   asks to create services and the caller may not.
// - CreateServiceW registers a service: ERROR_SERVICE_EXISTS when the name is
//   taken, ERROR_ACCESS_DENIED without SC_MANAGER_CREATE_SERVICE on the
//   manager handle. The executable path is kept as given.
// - OpenServiceW: ERROR_SERVICE_DOES_NOT_EXIST for an unknown name.
// - StartServiceW launches the service's process and returns once its
//   dispatcher has connected (the service is then START_PENDING or later), at
//   most 30 s (ERROR_SERVICE_REQUEST_TIMEOUT).
//   ERROR_SERVICE_ALREADY_RUNNING when its process runs; ERROR_PROCESS_ABORTED
//   when the process ends before connecting; the executable's own error
//   (ERROR_FILE_NOT_FOUND, ...) when it cannot be started.
// - ControlService sends a control code as the dispatcher contract above
//   says and fills the status record as of the handler's return. Also
//   ERROR_SERVICE_NOT_ACTIVE (not running) and ERROR_SERVICE_CANNOT_ACCEPT_CTRL
//   (its process runs but has not connected yet, or is going away).
// - QueryServiceStatus fills the latest status; a service that does not run
//   is SERVICE_STOPPED, with the exit code it last reported.
// - DeleteService removes the service's registration (a running service
//   keeps running). ERROR_SERVICE_MARKED_FOR_DELETE when already removed.
// - Each handle call checks the access the handle was opened with
//   (ERROR_ACCESS_DENIED) and the handle itself (ERROR_INVALID_HANDLE).
//   CloseServiceHandle releases a handle; see UniqueServiceHandle below.
//
// On the host the service manager is a stand-in kept under the host root;
// platform/host/service_manager/service_manager.h describes how it recognises a process it
// started and the control socket it serves.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::CloseServiceHandle;
using ::ControlService;
using ::CreateServiceW;
using ::DeleteService;
using ::OpenSCManagerW;
using ::OpenServiceW;
using ::QueryServiceStatus;
using ::RegisterServiceCtrlHandlerW;
using ::SetServiceStatus;
using ::StartServiceCtrlDispatcherW;
using ::StartServiceW;
}  // namespace platform
#else
#include "platform/host/service_manager/service_control_types.h"

namespace platform {
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceStartTable);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handlerProc);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS serviceStatus);

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, DWORD* tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL StartServiceW(SC_HANDLE service, DWORD numServiceArgs, LPCWSTR* serviceArgVectors);
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS serviceStatus);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS serviceStatus);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE object);
}  // namespace platform
#endif

#include "platform/owned.h"

namespace platform {
// Owner of a manager or service handle.
struct ServiceHandleTraits {
    using Value = SC_HANDLE;
    static Value Empty() { return nullptr; }
    static bool Valid(Value v) { return v != nullptr; }
    static void Close(Value v) { CloseServiceHandle(v); }
};
using UniqueServiceHandle = Owned<ServiceHandleTraits>;
}  // namespace platform
