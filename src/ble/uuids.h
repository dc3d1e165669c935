// UUIDs the service recognises. Services, characteristics and descriptors are
// told apart by a 16-bit value alone: the short UUID, or the low 16 bits of
// the first group of a 128-bit UUID.
#pragma once

#include <cstdint>

#include "platform/gatt.h"

namespace kestrane {

inline std::uint16_t ShortUuidValue(const BTH_LE_UUID& uuid) {
    return uuid.IsShortUuid ? uuid.Value.ShortUuid
                            : static_cast<std::uint16_t>(uuid.Value.LongUuid.Data1 & 0xFFFFu);
}

// The device's own services sit on the base 0000000X-0000-1000-8000-A0E5E9000000.
inline constexpr GUID KestraneServiceUuid = {0x00000002, 0x0000, 0x1000, {0x80, 0x00, 0xA0, 0xE5, 0xE9, 0x00, 0x00, 0x00}};
inline constexpr GUID OtaServiceUuid = {0x00000001, 0x0000, 0x1000, {0x80, 0x00, 0xA0, 0xE5, 0xE9, 0x00, 0x00, 0x00}};
inline constexpr GUID ControlServiceUuid = {0x00000004, 0x0000, 0x1000, {0x80, 0x00, 0xA0, 0xE5, 0xE9, 0x00, 0x00, 0x00}};
// The standard Battery Service on the Bluetooth base UUID.
inline constexpr GUID BatteryServiceUuid = {0x0000180F, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};

}  // namespace kestrane
