// The names of the host's calls, as the record of calls and the fault table
// know them. A name is a constant of this list, never free text, so a test
// that names a call the host does not have is refused (FailCall throws).
#pragma once

#include <string_view>

namespace host {

// Calls that record themselves and can be made to fail.
#define KESTRANE_HOST_CALLS(X)                                                                          \
    X(BluetoothGATTGetCharacteristicValue) X(BluetoothGATTGetCharacteristics)                           \
    X(BluetoothGATTGetDescriptors) X(BluetoothGATTGetServices) X(BluetoothGATTRegisterEvent)            \
    X(BluetoothGATTSetCharacteristicValue) X(BluetoothGATTSetDescriptorValue)                           \
    X(BluetoothGATTUnregisterEvent) X(CM_Get_DevNode_PropertyW) X(CM_Get_DevNode_Status) X(CM_Get_Device_Interface_ListW)                \
    X(CM_Get_Device_Interface_List_SizeW) X(CM_Get_Device_Interface_PropertyW)      \
    X(CM_Locate_DevNodeW) X(CloseHandle) X(CloseServiceHandle) X(ControlService)              \
    X(CreateEventW) X(CreateFileW) X(CreateServiceW) X(CreateThread) X(DeleteFileW) X(DeleteService)                   \
    X(DeregisterEventSource) X(FormatMessageW) X(GetModuleFileNameW) X(HeapAlloc) X(MoveFileExW) X(OpenSCManagerW)     \
    X(OpenServiceW) X(QueryServiceStatus) X(QueueUserWorkItem) X(RegisterEventSourceW)                  \
    X(RegisterServiceCtrlHandlerW) X(ReportEventW) X(ResetEvent) X(SetEvent) X(SetServiceStatus)        \
    X(SetupDiDestroyDeviceInfoList) X(SetupDiEnumDeviceInfo) X(SetupDiEnumDeviceInterfaces)             \
    X(SetupDiGetClassDevsW) X(SetupDiGetDeviceInterfaceDetailW) X(SetupDiGetDeviceRegistryPropertyW)    \
    X(StartServiceCtrlDispatcherW) X(StartServiceW) X(URLDownloadToFileW) X(WSACleanup)                 \
    X(WSAGetLastError) X(WSAPoll) X(WSAStartup) X(WaitForSingleObject) X(WriteFile) X(accept) X(bind) X(closesocket)           \
    X(getaddrinfo) X(getsockname) X(ioctlsocket) X(listen) X(recv) X(send) X(setsockopt) X(shutdown) X(socket)

// Calls that record themselves but cannot fail (nothing to report it with).
#define KESTRANE_HOST_RECORD_ONLY_CALLS(X) X(freeaddrinfo)

// Conditions, not calls, that tests stand in for by a fault: whether the
// caller may write the host root.
#define KESTRANE_HOST_FAULT_POINTS(X) X(HostRootAccess)

struct CallName {
    const char* text;
};

namespace call {
#define KESTRANE_HOST_CALL_NAME(name) inline constexpr CallName name{#name};
KESTRANE_HOST_CALLS(KESTRANE_HOST_CALL_NAME)
KESTRANE_HOST_RECORD_ONLY_CALLS(KESTRANE_HOST_CALL_NAME)
KESTRANE_HOST_FAULT_POINTS(KESTRANE_HOST_CALL_NAME)
#undef KESTRANE_HOST_CALL_NAME
}  // namespace call

// Whether a fault can be injected into `name`.
bool CanFail(std::string_view name);

}  // namespace host
