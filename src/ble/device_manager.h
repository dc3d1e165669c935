// The one object through which the service reaches BLE devices.
//
// Guarding: the two lists are changed only while DevicesLock is held (the
// start-up sequence and the reconnect command hold it for the whole
// enumerate-and-connect run), and every reader of the lists or of a record's
// GATT and subscription fields holds it too, so no reader ever sees a list
// half rebuilt. Records are never freed (the manager keeps every record it
// made), so a record pointer taken under the lock stays valid after it is
// released; a callback thread that needs a record takes the lock only long
// enough to look it up.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/ble_device.h"

namespace kestrane {

class DeviceManager {
public:
    DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Held by whoever reads or changes the lists (see above).
    [[nodiscard]] std::unique_lock<std::mutex> LockDevices() { return std::unique_lock<std::mutex>(DevicesLock); }

    // Lists the paired devices present and opens their BLE device interfaces.
    void EnumerateDevices();
    // Discovers the GATT layout of EnumeratedDevices[index] and, when it has a
    // recognised service, appends it to ConnectedDevices.
    void ConnectDevice(std::uint32_t index);
    // Index into ConnectedDevices of the last device named `name` (cut at the
    // first 0xCC byte and at its first NUL), or -1.
    std::int32_t FindConnectedDevice(const std::string& name) const;

    std::vector<BleDevice*> EnumeratedDevices;
    std::vector<BleDevice*> ConnectedDevices;

private:
    void AssociateInterfaces();

    std::mutex DevicesLock;
    std::deque<std::unique_ptr<BleDevice>> Records;  // every record made; never freed
};

// Opens the GATT service interface `serviceUuid` of the device whose first
// hardware ID is in `hardwareId`; INVALID_HANDLE_VALUE when none matches or it
// cannot be opened. The caller owns the handle.
HANDLE OpenBleService(const GUID& serviceUuid, const std::wstring& hardwareId);

}  // namespace kestrane
