// The one object through which the service reaches BLE devices.
//
// Guarding: the two lists are changed only while DevicesLock is held (the
// start-up sequence and the reconnect command hold it for the whole
// enumerate-and-connect run), and every reader of the lists or of a record's
// GATT and subscription fields holds it too, so no reader ever sees a list
// half rebuilt. A record pointer is good only while the lock is held: a
// reconnect lets go of the records of earlier passes that no list holds and
// no value-changed registration uses (those registrations keep speaking,
// with their event handles in the record). Whoever must name a record across
// unlocked steps keeps its Serial and looks it up again under the lock; a
// callback thread that needs a record takes the lock only long enough to
// look it up.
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
    // Starts the subscriber listener (port 20001) and creates DataOut.
    DeviceManager();
    // A manager without those endpoints, for tests that bind no ports.
    struct WithoutEndpoints {};
    explicit DeviceManager(WithoutEndpoints);
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Held by whoever reads or changes the lists (see above).
    [[nodiscard]] std::unique_lock<std::mutex> LockDevices() { return std::unique_lock<std::mutex>(DevicesLock); }

    // Lists the paired devices present and opens their BLE device interfaces,
    // after letting go of the records no list and no registration needs.
    void EnumerateDevices();
    // The listed record named `serial`, or null; the caller holds the lock.
    BleDevice* ConnectedRecord(std::uint64_t serial) const;
    // Records kept, listed or not (for tests and diagnostics).
    std::size_t RecordsKept() const { return Records.size(); }
    // Discovers the GATT layout of EnumeratedDevices[index] and, when it has a
    // recognised service, appends it to ConnectedDevices.
    void ConnectDevice(std::uint32_t index);
    // Index into ConnectedDevices of the last device named `name` (cut at the
    // first 0xCC byte and at its first NUL), or -1.
    std::int32_t FindConnectedDevice(const std::string& name) const;

    // Notifications of an input characteristic, counted: a subscribe while no
    // registration is held turns them on and registers OnValueChanged (one
    // that failed is tried again by the next subscribe); the unsubscribe that
    // takes the count to 0 turns them off again and cancels the registration
    // if one is held. An unsubscribe with nobody subscribed changes nothing.
    void SubscribePose6D(std::uint32_t index);
    void SubscribeButton(std::uint32_t index);
    void SubscribeGesture(std::uint32_t index);
    void SubscribePoint2D(std::uint32_t index);
    void UnsubscribePose6D(std::uint32_t index);
    void UnsubscribeButton(std::uint32_t index);
    void UnsubscribeGesture(std::uint32_t index);
    void UnsubscribePoint2D(std::uint32_t index);
    BLUETOOTH_GATT_EVENT_HANDLE RegisterValueChangedEvent(std::uint32_t index, BTH_LE_GATT_CHARACTERISTIC characteristic);
    // The steps every value-changed registration takes: open the service,
    // find the client configuration descriptor, turn notifications on,
    // register the callback. Empty when a step fails (its line is logged).
    struct EventRegistration {
        GUID ServiceUuid;
        PFNBLUETOOTH_GATT_EVENT_CALLBACK Callback;
        PVOID Context;
        bool LogsDescriptor;       // the "DESCRIPTOR: <name>" line
        const wchar_t* Registered;  // the line on success
    };
    BLUETOOTH_GATT_EVENT_HANDLE RegisterCharacteristicEvent(std::uint32_t index, BTH_LE_GATT_CHARACTERISTIC characteristic,
                                                            const EventRegistration& how);
    // Turns notifications off at the client configuration descriptor, then
    // cancels `eventHandle` unless it is empty, whether or not the device
    // could be told.
    void UnregisterValueChangedEvent(std::uint32_t index, BTH_LE_GATT_CHARACTERISTIC characteristic,
                                     BLUETOOTH_GATT_EVENT_HANDLE eventHandle);
    // Sends each notification, tagged with the device index carried in the
    // context, to every active subscriber. Runs on the Bluetooth stack's
    // threads and touches no device list.
    static void CALLBACK OnValueChanged(BTH_LE_GATT_EVENT_TYPE eventType, PVOID eventOutParameter, PVOID context);

    // Writes the command's low byte, then 0x00, to the control characteristic.
    void WriteControlCommand(std::uint32_t index, int command);
    // Writes `length` bytes to a characteristic of the firmware-update service;
    // false when the write failed.
    bool WriteCharacteristic(std::uint32_t index, BTH_LE_GATT_CHARACTERISTIC characteristic,
                             const unsigned char* data, std::int32_t length);
    // The battery level (0-255), after asking the device for it; ReadFailed
    // when it cannot be read.
    std::int32_t ReadBatteryLevel(std::uint32_t index);
    // The firmware-update information (0-65535); ReadFailed when it cannot be
    // read or is shorter than its 8 bytes.
    std::int32_t ReadOtaInfo(std::uint32_t index);
    // Outside both reads' ranges, so a client can tell it from a value.
    static constexpr std::int32_t ReadFailed = -1;

    std::vector<BleDevice*> EnumeratedDevices;
    std::vector<BleDevice*> ConnectedDevices;

private:
    void AssociateInterfaces();
    void ReleaseUnusedRecords();

    std::mutex DevicesLock;
    std::deque<std::unique_ptr<BleDevice>> Records;  // the records made and still needed
    std::uint64_t NextSerial = 1;
};

// Opens the GATT service interface `serviceUuid` of the device whose first
// hardware ID is in `hardwareId`; INVALID_HANDLE_VALUE when none matches or it
// cannot be opened. The caller owns the handle.
HANDLE OpenBleService(const GUID& serviceUuid, const std::wstring& hardwareId);

}  // namespace kestrane
