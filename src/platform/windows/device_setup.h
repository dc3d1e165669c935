// Windows: the device setup family is setupapi's own. The Bluetooth LE device
// interface class is declared here because mingw-w64 has no header for it.
#pragma once

#include "platform/windows/types.h"

#include <setupapi.h>
#include <devguid.h>

// {781AEE18-7733-4CE4-ADD0-91F41C67B592}: the interface every paired BLE
// device publishes; the import libraries carry no definition of it.
inline constexpr GUID GUID_BLUETOOTHLE_DEVICE_INTERFACE = {
    0x781AEE18, 0x7733, 0x4CE4, {0xAD, 0xD0, 0x91, 0xF4, 0x1C, 0x67, 0xB5, 0x92}};

namespace platform {
using ::SetupDiDestroyDeviceInfoList;
using ::SetupDiEnumDeviceInfo;
using ::SetupDiEnumDeviceInterfaces;
using ::SetupDiGetClassDevsW;
using ::SetupDiGetDeviceInterfaceDetailW;
using ::SetupDiGetDeviceRegistryPropertyW;
}  // namespace platform
