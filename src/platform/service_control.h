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
// On the host the service manager is a stand-in kept under the host root;
// platform/host/service_manager.h describes how it recognises a process it
// started and the control socket it serves.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::RegisterServiceCtrlHandlerW;
using ::SetServiceStatus;
using ::StartServiceCtrlDispatcherW;
}  // namespace platform
#else

#ifndef WINAPI
#define WINAPI
#endif

using SERVICE_STATUS_HANDLE = void*;
using LPHANDLER_FUNCTION = void(WINAPI*)(DWORD control);
using LPSERVICE_MAIN_FUNCTIONW = void(WINAPI*)(DWORD argc, LPWSTR* argv);

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

inline constexpr DWORD NO_ERROR = 0;

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;

namespace platform {
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceStartTable);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handlerProc);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS serviceStatus);
}  // namespace platform
#endif
