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

using HDEVINFO = void*;

inline constexpr DWORD DIGCF_DEFAULT = 0x1;
inline constexpr DWORD DIGCF_PRESENT = 0x2;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x4;
inline constexpr DWORD DIGCF_PROFILE = 0x8;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

inline constexpr DWORD SPDRP_HARDWAREID = 0x1;
inline constexpr DWORD SPDRP_FRIENDLYNAME = 0xC;

inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_MULTI_SZ = 7;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};

// {E0CBF06C-CD8B-4647-BB8A-263B43F0F974}
inline constexpr GUID GUID_DEVCLASS_BLUETOOTH = {
    0xE0CBF06C, 0xCD8B, 0x4647, {0xBB, 0x8A, 0x26, 0x3B, 0x43, 0xF0, 0xF9, 0x74}};
// {781AEE18-7733-4CE4-ADD0-91F41C67B592}
inline constexpr GUID GUID_BLUETOOTHLE_DEVICE_INTERFACE = {
    0x781AEE18, 0x7733, 0x4CE4, {0xAD, 0xD0, 0x91, 0xF4, 0x1C, 0x67, 0xB5, 0x92}};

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
