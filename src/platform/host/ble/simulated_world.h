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
#include "platform/host/ble/device_world.h"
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
    // pose6D carries when it was sent (steady clock, nanoseconds, 8 bytes)
    // and its number (4 bytes) instead of a motion: for measuring.
    bool stamped = false;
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
    bool linkUp = true;  // paired and present, but out of reach while false
    bool hasInterface = true;  // publishes a BLE device interface
    std::wstring interfacePath;
    std::vector<VirtualService> services;
    StreamRates streams;
    DWORD devInst = 0;
    FirmwareSide firmware;
    std::unique_ptr<DeviceLink> link = std::make_unique<DeviceLink>();

    // Present with its link up: GATT calls and notifications get through.
    bool Reachable() const { return present && linkUp; }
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
bool Notify(const std::shared_ptr<VirtualDevice>& device, USHORT characteristic, const std::uint8_t* value,
            std::size_t size);

// What the device does with a value written to one of its characteristics.
// Call without the world locked.
void DeviceReceivedWrite(const std::shared_ptr<VirtualDevice>& device, USHORT characteristic, const Bytes& value);

// Starts the device's demo streams, if it has any; they end with the device.
void StartStreams(const std::shared_ptr<VirtualDevice>& device);

// Forgets every value-changed registration.
void ResetRegistrations();

// The world of the device file's simulated devices.
class SimulatedDeviceWorld final : public DeviceWorld {
public:
    HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags) override;
    BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD memberIndex, SP_DEVINFO_DATA* data) override;
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD property,
                                           DWORD* propertyRegDataType, BYTE* buffer, DWORD bufferSize,
                                           DWORD* requiredSize) override;
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfoData, const GUID* interfaceClassGuid,
                                     DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* data) override;
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* data,
                                          SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                          DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData) override;
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) override;

    HRESULT BluetoothGATTGetServices(HANDLE device, USHORT capacity, BTH_LE_GATT_SERVICE* buffer, USHORT* actual,
                                     ULONG flags) override;
    HRESULT BluetoothGATTGetCharacteristics(HANDLE device, BTH_LE_GATT_SERVICE* service, USHORT capacity,
                                            BTH_LE_GATT_CHARACTERISTIC* buffer, USHORT* actual, ULONG flags) override;
    HRESULT BluetoothGATTGetDescriptors(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic, USHORT capacity,
                                        BTH_LE_GATT_DESCRIPTOR* buffer, USHORT* actual, ULONG flags) override;
    HRESULT BluetoothGATTSetDescriptorValue(HANDLE device, BTH_LE_GATT_DESCRIPTOR* descriptor,
                                            BTH_LE_GATT_DESCRIPTOR_VALUE* value, ULONG flags) override;
    HRESULT BluetoothGATTRegisterEvent(HANDLE service, BTH_LE_GATT_EVENT_TYPE eventType, PVOID eventParameterIn,
                                       PFNBLUETOOTH_GATT_EVENT_CALLBACK callback, PVOID callbackContext,
                                       BLUETOOTH_GATT_EVENT_HANDLE* eventHandle, ULONG flags) override;
    HRESULT BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE eventHandle, ULONG flags) override;
    HRESULT BluetoothGATTGetCharacteristicValue(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                                ULONG valueDataSize, BTH_LE_GATT_CHARACTERISTIC_VALUE* value,
                                                USHORT* sizeRequired, ULONG flags) override;
    HRESULT BluetoothGATTSetCharacteristicValue(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                                BTH_LE_GATT_CHARACTERISTIC_VALUE* value,
                                                BTH_LE_GATT_RELIABLE_WRITE_CONTEXT reliableWriteContext,
                                                ULONG flags) override;
    HANDLE OpenInterface(const std::wstring& path) override;
    std::vector<Node> DeviceNodes() override;
    void Forget() override;
};

// A device-info set (SetupDiGetClassDevsW) over `devices`, whose names and
// hardware ids `guardedBy` guards. Once made, a set answers the other
// device-setup calls of SimulatedDeviceWorld whichever world made it.
HDEVINFO MakeDeviceInfoSet(const std::vector<std::shared_ptr<VirtualDevice>>& devices, std::mutex& guardedBy,
                           const GUID* classGuid, DWORD flags);

// Parses a device file; throws std::runtime_error naming what is wrong.
std::vector<std::shared_ptr<VirtualDevice>> ParseDeviceFile(const std::string& json);

// Why the device file the service would use cannot be used; nothing when it
// can, or when there is none (no devices).
std::optional<std::string> DeviceFileProblem();

// An address as the world keeps it, 12 lower-case hex digits, from either
// that or the colon form tools print ("C0:FF:EE:00:A1:B2"); nothing when the
// text is neither.
std::optional<std::string> CanonicalAddress(const std::string& text);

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
