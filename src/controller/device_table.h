// The device table the framed stream announces, made from the device lists.
#pragma once

#include "ble/device_manager.h"

namespace kestrane {

// Every enumerated device with its connected index, to the framed stream;
// `rebuilt` after a reconnect of every device. The caller holds the devices
// lock.
void AnnounceDeviceTable(const DeviceManager& devices, bool rebuilt);

}  // namespace kestrane
