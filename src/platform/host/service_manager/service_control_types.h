// Host definitions of the service control records, states, access rights and codes of the service control family, under their
// Windows names and values.
#pragma once

#include "platform/types.h"

using SERVICE_STATUS_HANDLE = void*;
using LPHANDLER_FUNCTION = void(WINAPI*)(DWORD control);
using LPSERVICE_MAIN_FUNCTIONW = void(WINAPI*)(DWORD argc, LPWSTR* argv);

// The record a service reports and a query returns; dwCurrentState takes one of the
// SERVICE_STOPPED to SERVICE_PAUSED values below, and dwControlsAccepted an OR of the
// SERVICE_ACCEPT_ bits.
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

// One entry of the table handed to the dispatcher: a service's name and the main function it runs.
struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

inline constexpr DWORD NO_ERROR = 0;

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

// The current states, numbered 1 to 7 as on Windows, with each pending state standing between the
// settled states it leads from and to.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Bits of dwControlsAccepted, which combine: 0x1 | 0x4 = 0x5 accepts stop and shutdown. Pause and
// continue share the one bit 0x2.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Control codes are plain numbers, not bits: stop is code 1 and accept bit 0x1, but shutdown is
// code 5 and accept bit 0x4.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// Access rights of the manager and of a service.
using SC_HANDLE = struct ServiceControlObject*;
// Access rights are bit masks, asked for when the manager or a service is opened.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x1;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x2;
// The all-access masks join the standard rights in the high word, 0xF0000, with every specific
// right: 0x3F for the manager and 0x1FF for a service.
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
inline constexpr DWORD SERVICE_START = 0x10;
inline constexpr DWORD SERVICE_STOP = 0x20;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x40;
inline constexpr DWORD SERVICE_INTERROGATE = 0x80;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x100;
inline constexpr DWORD DELETE = 0x10000;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// The database name OpenSCManagerW accepts.
inline constexpr wchar_t SERVICES_ACTIVE_DATABASEW[] = L"ServicesActive";

// Start types and error control for a service's registration.
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Win32 codes that the manager's calls leave as last error and that the control socket answers
// with.
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
