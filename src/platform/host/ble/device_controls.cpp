// What a person with the devices in hand can do to them: the controls that
// the device simulator tool and the tests use.
#include "platform/host/ble/simulated_world.h"
#include "platform/host/host_control.h"

#include <utility>

namespace host {
namespace {

// The device and the attribute handle of its characteristic with that value.
std::shared_ptr<VirtualDevice> Locate(const std::string& nameOrAddress, USHORT characteristic, USHORT& handle) {
    // Holds the world lock only while looking up. The characteristic is matched by its short
    // value, and its attribute handle is passed back so that a caller can find the same
    // characteristic again under a lock of its own.
    BleWorld& world = World();
    std::lock_guard<std::mutex> guard(world.lock);
    auto dev = FindDevice(world, nameOrAddress);
    if (!dev) return nullptr;
    auto* c = dev->FindByValue(characteristic);
    if (!c) return nullptr;
    handle = c->record.AttributeHandle;
    return dev;
}

}  // namespace

bool NotifyFromDevice(const std::string& nameOrAddress, USHORT characteristic, const std::vector<BYTE>& value) {
    USHORT handle = 0;
    auto dev = Locate(nameOrAddress, characteristic, handle);
    // Notify runs after Locate has released the world lock. An unknown device or characteristic
    // gives false, and nothing is posted.
    return dev && Notify(dev, handle, value.data(), value.size());
}

bool SetDeviceValue(const std::string& nameOrAddress, USHORT characteristic, const std::vector<BYTE>& value) {
    USHORT handle = 0;
    auto dev = Locate(nameOrAddress, characteristic, handle);
    if (!dev) return false;
    // The lock is taken again because Locate released it, and the characteristic is found again by
    // the handle Locate returned.
    std::lock_guard<std::mutex> guard(World().lock);
    dev->FindCharacteristic(handle)->value = value;
    return true;
}

std::optional<std::vector<std::vector<BYTE>>> DeviceWrites(const std::string& nameOrAddress, USHORT characteristic) {
    USHORT handle = 0;
    auto dev = Locate(nameOrAddress, characteristic, handle);
    if (!dev) return std::nullopt;
    std::lock_guard<std::mutex> guard(World().lock);
    // Returns a copy of every recorded write and leaves them in place. TakeDeviceWrites below
    // empties them.
    return dev->FindCharacteristic(handle)->writes;
}

std::optional<std::vector<std::vector<BYTE>>> TakeDeviceWrites(const std::string& nameOrAddress, USHORT characteristic) {
    USHORT handle = 0;
    auto dev = Locate(nameOrAddress, characteristic, handle);
    if (!dev) return std::nullopt;
    std::lock_guard<std::mutex> guard(World().lock);
    // std::exchange returns the writes and leaves an empty list in one step under the lock, so no
    // write can land between the read and the clear.
    return std::exchange(dev->FindCharacteristic(handle)->writes, {});
}

bool DeviceNotifying(const std::string& nameOrAddress, USHORT characteristic) {
    USHORT handle = 0;
    auto dev = Locate(nameOrAddress, characteristic, handle);
    if (!dev) return false;
    std::lock_guard<std::mutex> guard(World().lock);
    // Gives false both for a characteristic that is not notifying and for one that was not found.
    return dev->FindCharacteristic(handle)->notifying;
}

}  // namespace host
