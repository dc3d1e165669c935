// Device setup family: the device-information sets of the Bluetooth devices
// and the device interfaces they publish.
//
// Contract (as on Windows):
// - SetupDiGetClassDevsW returns a set (release with
//   SetupDiDestroyDeviceInfoList) or INVALID_HANDLE_VALUE with the last error.
//   Without DIGCF_DEVICEINTERFACE the set lists the devices of the given setup
//   class; with it, the devices publishing interfaces of the given interface
//   class (of every class with DIGCF_ALLCLASSES).
// - The enumerators return TRUE per member and, past the last one, FALSE with
//   ERROR_NO_MORE_ITEMS. Every record's cbSize must be sizeof the platform's
//   record (ERROR_INVALID_USER_BUFFER otherwise); never a literal.
// - Size queries follow the two-call protocol: with no or too small a buffer
//   they fail with ERROR_INSUFFICIENT_BUFFER and report the size in bytes.
//   A registry property the device does not have fails with
//   ERROR_INVALID_DATA and reports nothing.
// - Order is stable: devices and interfaces come in the order the system
//   lists them. Any thread; the calls do not block on devices.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
#include "platform/windows/device_setup.h"
#else
#include "platform/host/ble/device_setup_types.h"

namespace platform {
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent,
                              DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, SP_DEVINFO_DATA* deviceInfoData);
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData,
                                       DWORD property, DWORD* propertyRegDataType,
                                       BYTE* propertyBuffer, DWORD propertyBufferSize,
                                       DWORD* requiredSize);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* deviceInterfaceData);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set,
                                      SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                      DWORD detailSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* deviceInfoData);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
}  // namespace platform
#endif

#include "platform/owned.h"

namespace platform {
// Owner of a device-information set.
struct DeviceInfoSetTraits {
    using Value = HDEVINFO;
    static Value Empty() { return INVALID_HANDLE_VALUE; }
    static bool Valid(Value v) { return v != nullptr && v != INVALID_HANDLE_VALUE; }
    static void Close(Value v) { SetupDiDestroyDeviceInfoList(v); }
};
using DeviceInfoSet = Owned<DeviceInfoSetTraits>;
}  // namespace platform
