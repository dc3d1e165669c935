// Reference-counted notification subscriptions of the four input
// characteristics, and the frames their notifications become.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "ble/device_manager.h"
#include "ble/uuids.h"
#include "net/endpoints.h"
#include "net/framed_stream.h"
#include "platform/callback_guard.h"
#include "platform/debug_output.h"
#include "platform/owned.h"
#include "platform/text.h"

namespace kestrane {
namespace {

// One input characteristic's fields in the device record.
struct InputCharacteristic {
    BTH_LE_GATT_CHARACTERISTIC BleDevice::*Char;
    BLUETOOTH_GATT_EVENT_HANDLE BleDevice::*EventHandle;
    std::int32_t BleDevice::*Subscribed;
    std::int32_t BleDevice::*SubscriberCount;
};

constexpr InputCharacteristic Pose6D{&BleDevice::Pose6DChar, &BleDevice::Pose6DEventHandle,
                                     &BleDevice::Pose6DSubscribed, &BleDevice::Pose6DSubscriberCount};
constexpr InputCharacteristic Button{&BleDevice::ButtonChar, &BleDevice::ButtonEventHandle,
                                     &BleDevice::ButtonSubscribed, &BleDevice::ButtonSubscriberCount};
constexpr InputCharacteristic Gesture{&BleDevice::GestureChar, &BleDevice::GestureEventHandle,
                                      &BleDevice::GestureSubscribed, &BleDevice::GestureSubscriberCount};
constexpr InputCharacteristic Point2D{&BleDevice::Point2DChar, &BleDevice::Point2DEventHandle,
                                      &BleDevice::Point2DSubscribed, &BleDevice::Point2DSubscriberCount};

bool FindCccd(const BleDevice& r, BTH_LE_GATT_CHARACTERISTIC& characteristic,
                             BTH_LE_GATT_DESCRIPTOR& cccd) {
    std::array<BTH_LE_GATT_DESCRIPTOR, 10> descriptors{};
    USHORT count = 0;
    if (platform::BluetoothGATTGetDescriptors(r.DeviceHandle, &characteristic, 10, descriptors.data(), &count,
                                              BLUETOOTH_GATT_FLAG_NONE) != S_OK) {
        platform::OutputDebugStringW(L"Failure descriptor\n");
        return false;
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(count, descriptors.size()); ++i) {
        if (ShortUuidValue(descriptors[i].DescriptorUuid) == 0x2902) {
            cccd = descriptors[i];
            return true;
        }
    }
    return false;
}

bool WriteCccd(HANDLE service, BTH_LE_GATT_DESCRIPTOR& cccd, bool notifications) {
    BTH_LE_GATT_DESCRIPTOR_VALUE value{};
    value.DescriptorType = ClientCharacteristicConfiguration;
    value.ClientCharacteristicConfiguration.IsSubscribeToNotification = notifications ? TRUE : FALSE;
    if (platform::BluetoothGATTSetDescriptorValue(service, &cccd, &value, BLUETOOTH_GATT_FLAG_NONE) != S_OK) {
        platform::OutputDebugStringW(L"Failure Get DValue\n");
        return false;
    }
    return true;
}

// The count is the number of clients subscribed, never below 0; the flag says
// whether a registration is held. A subscribe that finds none tries to make
// one, so a failed registration is tried again by the next subscribe, while
// its client is counted all the same.
void Subscribe(DeviceManager& m, std::uint32_t index, const InputCharacteristic& x) {
    if (index >= m.ConnectedDevices.size()) return;
    BleDevice& r = *m.ConnectedDevices[index];
    if (r.*x.Subscribed == 0) {
        r.*x.EventHandle = m.RegisterValueChangedEvent(index, r.*x.Char);
        r.*x.Subscribed = r.*x.EventHandle != nullptr ? 1 : 0;
    }
    // A client can send any number of requests: the count stops at its top.
    if (r.*x.SubscriberCount < std::numeric_limits<std::int32_t>::max()) ++(r.*x.SubscriberCount);
}

// The last client to leave turns the device's notifications off even when no
// registration was obtained (a refused registration leaves them on), and
// cancels the registration when one is held.
void Unsubscribe(DeviceManager& m, std::uint32_t index, const InputCharacteristic& x) {
    if (index >= m.ConnectedDevices.size()) return;
    BleDevice& r = *m.ConnectedDevices[index];
    if (r.*x.SubscriberCount == 0) return;  // nobody to take away
    if (--(r.*x.SubscriberCount) != 0) return;
    BLUETOOTH_GATT_EVENT_HANDLE held = r.*x.Subscribed != 0 ? r.*x.EventHandle : nullptr;
    r.*x.Subscribed = 0;
    m.UnregisterValueChangedEvent(index, r.*x.Char, held);
}

}  // namespace

BLUETOOTH_GATT_EVENT_HANDLE DeviceManager::RegisterCharacteristicEvent(std::uint32_t index,
                                                                       BTH_LE_GATT_CHARACTERISTIC characteristic,
                                                                       const EventRegistration& how) {
    const BleDevice& r = *ConnectedDevices.at(index);
    platform::UniqueHandle service(OpenBleService(how.ServiceUuid, r.HardwareId));
    HANDLE serviceHandle = service.valid() ? service.get() : INVALID_HANDLE_VALUE;
    BTH_LE_GATT_DESCRIPTOR cccd{};
    if (!FindCccd(r, characteristic, cccd)) return nullptr;
    if (how.LogsDescriptor) {
        std::wstring line = L"DESCRIPTOR: " + r.Name + L"\n";
        platform::OutputDebugStringW(line.c_str());
    }
    if (!WriteCccd(serviceHandle, cccd, true)) return nullptr;
    platform::OutputDebugStringW(L"Value Set\n");

    BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION registration{};
    registration.NumCharacteristics = 1;
    registration.Characteristics[0] = characteristic;
    BLUETOOTH_GATT_EVENT_HANDLE event = nullptr;
    HRESULT hr = platform::BluetoothGATTRegisterEvent(serviceHandle, CharacteristicValueChangedEvent, &registration,
                                                      how.Callback, how.Context, &event, BLUETOOTH_GATT_FLAG_NONE);
    platform::OutputDebugStringW(hr == S_OK ? how.Registered : L"FAILED EVENT REG\n");
    return hr == S_OK ? event : nullptr;
}

BLUETOOTH_GATT_EVENT_HANDLE DeviceManager::RegisterValueChangedEvent(std::uint32_t index,
                                                                     BTH_LE_GATT_CHARACTERISTIC characteristic) {
    const BleDevice& r = *ConnectedDevices.at(index);
    framed::NoteCharacteristic(static_cast<std::uint16_t>(index), characteristic.CharacteristicValueHandle,
                               ShortUuidValue(characteristic.CharacteristicUuid));
    framed::DeviceEntry who;
    who.Address = framed::AddressFromHardwareId(r.HardwareId);
    who.Name = platform::ToUtf8(r.Name);
    const std::uint16_t registration = framed::NoteRegistration(who, characteristic.CharacteristicValueHandle,
                                                                ShortUuidValue(characteristic.CharacteristicUuid));
    // The context's low 16 bits are the index the registration is made at,
    // the legacy frames' tag for good; above them, the registration's number,
    // which names the device to the framed stream whatever index it has
    // after a reconnect.
    const std::uintptr_t context = std::uintptr_t{registration} << 16 | (index & 0xFFFF);
    return RegisterCharacteristicEvent(index, characteristic,
                                       {KestraneServiceUuid, OnValueChanged, reinterpret_cast<PVOID>(context), true,
                                        L"Event registered\n"});
}

void DeviceManager::UnregisterValueChangedEvent(std::uint32_t index, BTH_LE_GATT_CHARACTERISTIC characteristic,
                                                BLUETOOTH_GATT_EVENT_HANDLE eventHandle) {
    const BleDevice& r = *ConnectedDevices.at(index);
    platform::UniqueHandle service(OpenBleService(KestraneServiceUuid, r.HardwareId));
    HANDLE serviceHandle = service.valid() ? service.get() : INVALID_HANDLE_VALUE;
    BTH_LE_GATT_DESCRIPTOR cccd{};
    // A device that cannot be told to stop still loses its registration here:
    // left in force it would go on sending to clients that have all gone, and
    // the next subscribe would register a second time.
    if (FindCccd(r, characteristic, cccd)) {
        std::wstring line = L"DESCRIPTOR: " + r.Name + L"\n";
        platform::OutputDebugStringW(line.c_str());
        WriteCccd(serviceHandle, cccd, false);
    }
    if (!eventHandle) return;  // no registration to cancel
    HRESULT hr = platform::BluetoothGATTUnregisterEvent(eventHandle, BLUETOOTH_GATT_FLAG_NONE);
    platform::OutputDebugStringW(hr == S_OK ? L" unregistered\n" : L"FAILED EVENT unREG\n");
}

void DeviceManager::SubscribePose6D(std::uint32_t index) { Subscribe(*this, index, Pose6D); }
void DeviceManager::SubscribeButton(std::uint32_t index) { Subscribe(*this, index, Button); }
void DeviceManager::SubscribeGesture(std::uint32_t index) { Subscribe(*this, index, Gesture); }
void DeviceManager::SubscribePoint2D(std::uint32_t index) { Subscribe(*this, index, Point2D); }
void DeviceManager::UnsubscribePose6D(std::uint32_t index) { Unsubscribe(*this, index, Pose6D); }
void DeviceManager::UnsubscribeButton(std::uint32_t index) { Unsubscribe(*this, index, Button); }
void DeviceManager::UnsubscribeGesture(std::uint32_t index) { Unsubscribe(*this, index, Gesture); }
void DeviceManager::UnsubscribePoint2D(std::uint32_t index) { Unsubscribe(*this, index, Point2D); }

void CALLBACK DeviceManager::OnValueChanged(BTH_LE_GATT_EVENT_TYPE, PVOID eventOutParameter, PVOID context) {
    // Framed clients get the time of delivery; without any, nothing more is
    // done here than the legacy frame.
    const bool framedClients = framed::HasFramedClients();
    const std::uint64_t deliveredAt = framedClients ? framed::MonotonicMicros() : 0;
    platform::GuardCallback(L"OnValueChanged", [&] {
        const auto* event = static_cast<const BLUETOOTH_GATT_VALUE_CHANGED_EVENT*>(eventOutParameter);
        if (!event || !event->CharacteristicValue) return;
        const BTH_LE_GATT_CHARACTERISTIC_VALUE& value = *event->CharacteristicValue;
        const auto carried = reinterpret_cast<std::uintptr_t>(context);
        auto tag = static_cast<std::uint16_t>(carried & 0xFFFF);
        auto registration = static_cast<std::uint16_t>((carried >> 16) & 0xFFFF);
        // Most values are a few bytes: build the frame on the stack.
        std::size_t size = std::size_t{value.DataSize} + 2;
        std::array<unsigned char, 256> small;
        std::vector<unsigned char> large;
        unsigned char* frame = small.data();
        if (size > small.size()) {
            large.resize(size);
            frame = large.data();
        }
        if (value.DataSize) std::memcpy(frame, value.Data, value.DataSize);
        frame[value.DataSize] = static_cast<unsigned char>(tag & 0xFF);
        frame[value.DataSize + 1] = static_cast<unsigned char>(tag >> 8);
        SendToSubscribers(frame, size);
        if (framedClients)
            framed::PublishNotification(deliveredAt, tag, event->ChangedAttributeHandle, value.Data, value.DataSize,
                                        registration);
    });
}

}  // namespace kestrane
