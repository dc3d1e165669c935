// The Bluetooth LE GATT records, as the platform's API reference defines
// them: plain data that the logic stores whole and hands back unchanged. One
// definition for every platform; the Windows build checks it against the
// 32-bit layout the Bluetooth stack reads and writes (windows/gatt.h).
#pragma once

#include <cstdint>

#include "platform/types.h"

// Services, characteristics and descriptors are tied together by attribute handles: a
// characteristic names its service through ServiceHandle, and a descriptor names both its service
// and its characteristic. Lookups across the seam key on AttributeHandle. A UUID is either a
// 16-bit short form or a full GUID, and IsShortUuid chooses which. Descriptor values, the
// registration and the event carry unions or trailing arrays whose meaning depends on a type field
// or a count.
struct BTH_LE_UUID {
    BOOLEAN IsShortUuid;
    union {
        USHORT ShortUuid;
        GUID LongUuid;
    } Value;
};

struct BTH_LE_GATT_SERVICE {
    BTH_LE_UUID ServiceUuid;
    USHORT AttributeHandle;
};

struct BTH_LE_GATT_CHARACTERISTIC {
    USHORT ServiceHandle;
    BTH_LE_UUID CharacteristicUuid;
    USHORT AttributeHandle;
    // The handle of the attribute that holds the value; value-changed events report this handle,
    // not AttributeHandle.
    USHORT CharacteristicValueHandle;
    BOOLEAN IsBroadcastable;
    BOOLEAN IsReadable;
    BOOLEAN IsWritable;
    BOOLEAN IsWritableWithoutResponse;
    BOOLEAN IsSignedWritable;
    BOOLEAN IsNotifiable;
    BOOLEAN IsIndicatable;
    BOOLEAN HasExtendedProperties;
};

enum BTH_LE_GATT_DESCRIPTOR_TYPE {
    CharacteristicExtendedProperties,
    CharacteristicUserDescription,
    ClientCharacteristicConfiguration,
    ServerCharacteristicConfiguration,
    CharacteristicFormat,
    CharacteristicAggregateFormat,
    CustomDescriptor
};

struct BTH_LE_GATT_DESCRIPTOR {
    USHORT ServiceHandle;
    USHORT CharacteristicHandle;
    // Tells which member of a descriptor value's union applies when that value is written.
    BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType;
    BTH_LE_UUID DescriptorUuid;
    USHORT AttributeHandle;
};

// Header of a variable-size block: DataSize bytes start at Data and may run past its single
// declared element, so a 3-byte value needs offsetof(Data) + 3 bytes of storage.
struct BTH_LE_GATT_CHARACTERISTIC_VALUE {
    ULONG DataSize;
    UCHAR Data[1];
};

struct BTH_LE_GATT_DESCRIPTOR_VALUE {
    BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType;
    BTH_LE_UUID DescriptorUuid;
    // Only the member that matches DescriptorType is meaningful; the host's BlueZ world reads
    // ClientCharacteristicConfiguration alone.
    union {
        struct {
            BOOLEAN IsReliableWriteEnabled;
            BOOLEAN IsAuxiliariesWritable;
        } CharacteristicExtendedProperties;
        struct {
            BOOLEAN IsSubscribeToNotification;
            BOOLEAN IsSubscribeToIndication;
        } ClientCharacteristicConfiguration;
        struct {
            BOOLEAN IsBroadcast;
        } ServerCharacteristicConfiguration;
        struct {
            UCHAR Format;
            UCHAR Exponent;
            BTH_LE_UUID Unit;
            UCHAR NameSpace;
            BTH_LE_UUID Description;
        } CharacteristicFormat;
    };
    ULONG DataSize;
    UCHAR Data[1];
};

// Value changes are the only event type a registration can ask for.
enum BTH_LE_GATT_EVENT_TYPE { CharacteristicValueChangedEvent };

using BLUETOOTH_GATT_EVENT_HANDLE = HANDLE;
using BTH_LE_GATT_RELIABLE_WRITE_CONTEXT = std::uint64_t;

// Callbacks are declared CALLBACK: the Windows stack calls them __stdcall.
using PFNBLUETOOTH_GATT_EVENT_CALLBACK = void(CALLBACK*)(BTH_LE_GATT_EVENT_TYPE eventType,
                                                         PVOID eventOutParameter, PVOID context);

// Also variable length: NumCharacteristics entries start at Characteristics and may run past its
// declared element.
struct BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION {
    USHORT NumCharacteristics;
    BTH_LE_GATT_CHARACTERISTIC Characteristics[1];
};

struct BLUETOOTH_GATT_VALUE_CHANGED_EVENT {
    USHORT ChangedAttributeHandle;
    // Equals the DataSize of the block CharacteristicValue points at, which is laid out as the
    // header above followed by the bytes.
    SIZE_T CharacteristicValueDataSize;
    BTH_LE_GATT_CHARACTERISTIC_VALUE* CharacteristicValue;
};

inline constexpr ULONG BLUETOOTH_GATT_FLAG_NONE = 0;
