// Device node family: the configuration manager's view of a device, used to
// follow a paired device's presence and link without a new enumeration.
//
// Contract (as on Windows):
// - Every call returns a CONFIGRET: CR_SUCCESS, or a CR_ code. Nothing sets
//   the last error.
// - CM_Get_Device_Interface_PropertyW with DEVPKEY_Device_InstanceId gives
//   the instance ID of the device publishing the interface (a string, type
//   DEVPROP_TYPE_STRING, size in bytes with its terminator). Two-call size
//   protocol: with no or too small a buffer it fails with CR_BUFFER_SMALL and
//   reports the size. An interface that is not there fails with
//   CR_NO_SUCH_DEVICE_INTERFACE.
// - CM_Get_Device_Interface_List_SizeW and CM_Get_Device_Interface_ListW
//   with CM_GET_DEVICE_INTERFACE_LIST_PRESENT list the present interfaces of
//   a class: paths, each ended by NUL, then one more NUL; sizes in WCHARs.
//   A buffer too small for the list (it may grow between the two calls)
//   fails with CR_BUFFER_SMALL.
// - CM_Get_DevNode_PropertyW with DEVPKEY_Device_FriendlyName gives the
//   device's name as CM_Get_Device_Interface_PropertyW gives strings;
//   CR_NO_SUCH_VALUE when it has none.
// - CM_Locate_DevNodeW with CM_LOCATE_DEVNODE_NORMAL finds the device node of
//   a device that is present; CR_NO_SUCH_DEVNODE otherwise.
// - CM_Get_DevNode_Status gives the node's DN_ flags; DN_DEVICE_DISCONNECTED
//   is set while a paired device's link is down. A node that went away since
//   it was located fails with CR_NO_SUCH_DEVINST.
// - There is no notification of the link state: a caller that follows it
//   asks again. Any thread; the calls do not wait for devices.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
#include "platform/windows/device_nodes.h"
#else
#include "platform/host/ble/device_nodes_types.h"

namespace platform {
CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR deviceInterface, const DEVPROPKEY* propertyKey,
                                            DEVPROPTYPE* propertyType, PBYTE propertyBuffer, PULONG propertyBufferSize,
                                            ULONG flags);
CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interfaceClassGuid, DEVINSTID_W deviceId,
                                             ULONG flags);
CONFIGRET CM_Get_Device_Interface_ListW(LPGUID interfaceClassGuid, DEVINSTID_W deviceId, PWCHAR buffer, ULONG bufferLength,
                                        ULONG flags);
CONFIGRET CM_Get_DevNode_PropertyW(DEVINST devInst, const DEVPROPKEY* propertyKey, DEVPROPTYPE* propertyType,
                                   PBYTE propertyBuffer, PULONG propertyBufferSize, ULONG flags);
CONFIGRET CM_Locate_DevNodeW(PDEVINST devInst, DEVINSTID_W deviceId, ULONG flags);
CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problemNumber, DEVINST devInst, ULONG flags);
}  // namespace platform
#endif
