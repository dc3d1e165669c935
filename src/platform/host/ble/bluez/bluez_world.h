// The device world of a real Bluetooth stack: BlueZ on the system bus
// (sd_bus_open_system; DBUS_SYSTEM_BUS_ADDRESS points it elsewhere). It keeps
// the platform's semantics towards the logic: paired devices are the devices
// there are; using a device connects it (Connect, then a bounded wait for
// ServicesResolved); attribute handles are those of BlueZ's object paths;
// the client configuration descriptor switches notifications
// (StartNotify/StopNotify); value-changed callbacks arrive in order on one
// thread per device; a device in use that drops its link is reconnected and
// its notifications restored.
#pragma once

#include <chrono>
#include <memory>

#include "platform/host/ble/device_world.h"

namespace host {

std::unique_ptr<DeviceWorld> MakeBluezDeviceWorld();

// How long using a device may wait for it to connect and resolve its
// services (10 s by default).
void SetBluezConnectLimit(std::chrono::milliseconds limit);

}  // namespace host
