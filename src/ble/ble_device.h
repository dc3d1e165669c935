// The record of one BLE device: identity, the GATT services and
// characteristics recognised on it (stored exactly as the platform returned
// them, since later calls hand them back unchanged), and its subscriptions.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gatt.h"

namespace kestrane {

struct BleDevice {
    std::wstring Name;
    // Names the record for good: never reused, so whoever keeps it while the
    // lists' lock is not held can tell later whether the record is still listed,
    // even after a reconnect has let the record go.
    std::uint64_t Serial = 0;
    HANDLE DeviceHandle = nullptr;
    std::uint16_t Ordinal = 0;
    std::wstring HardwareId;  // multi-string: texts each ended by NUL
    std::wstring InterfacePath;

    BTH_LE_GATT_CHARACTERISTIC Pose6DChar{};
    BTH_LE_GATT_CHARACTERISTIC ButtonChar{};
    BTH_LE_GATT_CHARACTERISTIC GestureChar{};
    BTH_LE_GATT_CHARACTERISTIC Point2DChar{};
    BTH_LE_GATT_SERVICE KestraneGattService{};
    BTH_LE_GATT_SERVICE ControlService{};
    BTH_LE_GATT_CHARACTERISTIC NControlChar{};
    BTH_LE_GATT_SERVICE OtaService{};
    BTH_LE_GATT_CHARACTERISTIC OtaDataChar{};
    BTH_LE_GATT_CHARACTERISTIC OtaControlChar{};
    BTH_LE_GATT_CHARACTERISTIC OtaStatusChar{};
    BTH_LE_GATT_CHARACTERISTIC OtaInfoChar{};

    BLUETOOTH_GATT_EVENT_HANDLE Point2DEventHandle = nullptr;
    BLUETOOTH_GATT_EVENT_HANDLE GestureEventHandle = nullptr;
    BLUETOOTH_GATT_EVENT_HANDLE ButtonEventHandle = nullptr;
    BLUETOOTH_GATT_EVENT_HANDLE Pose6DEventHandle = nullptr;
    std::int32_t Point2DSubscribed = 0;
    std::int32_t GestureSubscribed = 0;
    std::int32_t ButtonSubscribed = 0;
    std::int32_t Pose6DSubscribed = 0;
    std::int32_t Point2DSubscriberCount = 0;
    std::int32_t GestureSubscriberCount = 0;
    std::int32_t ButtonSubscriberCount = 0;
    std::int32_t Pose6DSubscriberCount = 0;

    BTH_LE_GATT_SERVICE BatteryService{};
    BTH_LE_GATT_CHARACTERISTIC BatteryLevelChar{};

    // The first text of HardwareId, the one that identifies the device.
    std::wstring FirstHardwareId() const { return HardwareId.substr(0, HardwareId.find(L'\0')); }
};

}  // namespace kestrane
