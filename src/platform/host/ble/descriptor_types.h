// The descriptor type a GATT descriptor's 16-bit UUID stands for.
#pragma once

#include "platform/gatt.h"

namespace host {

inline BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorTypeOf(USHORT uuid) {
    switch (uuid) {
        case 0x2900: return CharacteristicExtendedProperties;
        case 0x2901: return CharacteristicUserDescription;
        case 0x2902: return ClientCharacteristicConfiguration;
        case 0x2903: return ServerCharacteristicConfiguration;
        case 0x2904: return CharacteristicFormat;
        case 0x2905: return CharacteristicAggregateFormat;
        default: return CustomDescriptor;
    }
}

}  // namespace host
