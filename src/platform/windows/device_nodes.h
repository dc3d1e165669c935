// Windows: the device node family is cfgmgr32's own. mingw-w64 declares
// neither CM_Get_Device_Interface_PropertyW nor DN_DEVICE_DISCONNECTED, and
// defines no DEVPKEY_Device_InstanceId; they are declared here from the
// public API reference (cfgmgr32 exports the function).
#pragma once

#include "platform/windows/types.h"

#include <cfgmgr32.h>

extern "C" __declspec(dllimport) CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(
    LPCWSTR pszDeviceInterface, const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer,
    PULONG PropertyBufferSize, ULONG ulFlags);

#ifndef DN_DEVICE_DISCONNECTED
#define DN_DEVICE_DISCONNECTED 0x02000000  // Windows 8 and later: the device's link is down
#endif

// {78C34FC8-104A-4ACA-9EA4-524D52996E57}, 256
inline constexpr DEVPROPKEY KestraneInstanceIdKey = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};
// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 14
inline constexpr DEVPROPKEY KestraneFriendlyNameKey = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
#ifndef DEVPKEY_Device_FriendlyName
#define DEVPKEY_Device_FriendlyName KestraneFriendlyNameKey
#endif
#ifndef DEVPKEY_Device_InstanceId
#define DEVPKEY_Device_InstanceId KestraneInstanceIdKey
#endif

namespace platform {
using ::CM_Get_Device_Interface_PropertyW;
using ::CM_Get_Device_Interface_List_SizeW;
using ::CM_Get_Device_Interface_ListW;
using ::CM_Get_DevNode_PropertyW;
using ::CM_Get_DevNode_Status;
using ::CM_Locate_DevNodeW;
}  // namespace platform
