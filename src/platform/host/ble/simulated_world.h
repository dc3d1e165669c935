// The simulated Bluetooth devices behind the device-setup and GATT calls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_setup.h"
#include "platform/gatt.h"
#include "platform/host/ble/device_link.h"
#include "platform/host/handles.h"

namespace host {

using Bytes = std::vector<std::uint8_t>;

struct VirtualCharacteristic {
    BTH_LE_GATT_CHARACTERISTIC record{};
    USHORT shortValue = 0;
    std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors;
    Bytes value;
    bool notifying = false;  // the 0x2902 descriptor's notification bit
    std::vector<Bytes> writes;
};

struct VirtualService {
    BTH_LE_GATT_SERVICE record{};
    GUID interfaceClass{};
    std::wstring interfacePath;
    std::vector<VirtualCharacteristic> characteristics;
};

struct StreamRates {
    unsigned pose6d = 0;
    unsigned button = 0;
    unsigned gesture = 0;
    unsigned point2d = 0;
};

// The device's side of a firmware update.
struct FirmwareSide {
    bool nakNext = false;  // the next start command is refused
    bool receiving = false;
    std::uint8_t code = 0;
    std::uint32_t expected = 0;
    Bytes received;
    std::vector<Bytes> images;  // completed images, in the order completed
};

struct VirtualDevice {
    std::optional<std::wstring> name;  // none: no friendly name at all
    std::string address;               // lower case
    std::vector<std::wstring> hardwareIds;
    bool present = true;
    bool hasInterface = true;  // publishes a BLE device interface
    std::wstring interfacePath;
    std::vector<VirtualService> services;
    StreamRates streams;
    DWORD devInst = 0;
    FirmwareSide firmware;
    std::unique_ptr<DeviceLink> link = std::make_unique<DeviceLink>();

    VirtualCharacteristic* FindCharacteristic(USHORT attributeHandle);
    VirtualService* FindService(USHORT attributeHandle);
    VirtualCharacteristic* FindByValue(USHORT shortValue);
};

struct BleWorld {
    std::mutex lock;  // guards the devices and everything in them
    std::vector<std::shared_ptr<VirtualDevice>> devices;
};

// The world, with the device file read on first use (nothing else starts
// then: the device simulator socket is the dispatcher's to start).
BleWorld& World();

// A device by name or address (letters of the address in any case); call
// with the world locked.
std::shared_ptr<VirtualDevice> FindDevice(BleWorld& world, const std::string& nameOrAddress);

// Sends a notification of `characteristic` (attribute handle) from the
// device, if it has notifications on: every registration on it receives the
// value on the device's link thread. Call without the world locked.
bool Notify(const std::shared_ptr<VirtualDevice>& device, USHORT characteristic, Bytes value);

// What the device does with a value written to one of its characteristics.
// Call without the world locked.
void DeviceReceivedWrite(const std::shared_ptr<VirtualDevice>& device, USHORT characteristic, const Bytes& value);

// Starts the device's demo streams, if it has any; they end with the device.
void StartStreams(const std::shared_ptr<VirtualDevice>& device);

// Forgets every value-changed registration.
void ResetRegistrations();

// No devices and no registrations: the device side of a fresh world.
void ForgetDevices();

// Parses a device file; throws std::runtime_error naming what is wrong.
std::vector<std::shared_ptr<VirtualDevice>> ParseDeviceFile(const std::string& json);

// The Bluetooth base UUID with a 16-bit value, and the GUID of a UUID record.
GUID BaseUuid(USHORT value);
GUID UuidGuid(const BTH_LE_UUID& uuid);
std::wstring GuidText(const GUID& guid);  // lower case, no braces

// An opened interface: a device's BLE interface (service < 0) or one of its
// GATT service interfaces.
struct InterfaceHandle : HandleObject {
    std::shared_ptr<VirtualDevice> device;
    int service = -1;
};

}  // namespace host
