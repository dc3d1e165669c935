// Windows: the Bluetooth LE GATT family, from BluetoothApis.dll.
//
// mingw-w64 ships the import library (libbluetoothapis.a) but not the
// headers that declare the GATT records and calls, so they are declared here
// from the published API reference. They must match the system's ABI exactly:
// the records are read and written by the Bluetooth stack, the calls are
// __stdcall (their decorated names, _BluetoothGATTGetServices@20 and so on,
// are what the import library exports), and so is the event callback.
#pragma once

#include <cstddef>

#include "platform/windows/types.h"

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
    BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType;
    BTH_LE_UUID DescriptorUuid;
    USHORT AttributeHandle;
};

struct BTH_LE_GATT_CHARACTERISTIC_VALUE {
    ULONG DataSize;
    UCHAR Data[1];
};

struct BTH_LE_GATT_DESCRIPTOR_VALUE {
    BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType;
    BTH_LE_UUID DescriptorUuid;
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

enum BTH_LE_GATT_EVENT_TYPE { CharacteristicValueChangedEvent };

using BLUETOOTH_GATT_EVENT_HANDLE = HANDLE;
using BTH_LE_GATT_RELIABLE_WRITE_CONTEXT = ULONG64;

// Runs on a thread of the Bluetooth stack; EventOutParameter points to a
// BLUETOOTH_GATT_VALUE_CHANGED_EVENT for CharacteristicValueChangedEvent.
using PFNBLUETOOTH_GATT_EVENT_CALLBACK = VOID(CALLBACK*)(BTH_LE_GATT_EVENT_TYPE EventType,
                                                         PVOID EventOutParameter, PVOID Context);

struct BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION {
    USHORT NumCharacteristics;
    BTH_LE_GATT_CHARACTERISTIC Characteristics[1];
};

struct BLUETOOTH_GATT_VALUE_CHANGED_EVENT {
    USHORT ChangedAttributeHandle;
    size_t CharacteristicValueDataSize;
    BTH_LE_GATT_CHARACTERISTIC_VALUE* CharacteristicValue;
};

#define BLUETOOTH_GATT_FLAG_NONE 0x00000000

#if !defined(_WIN64)
// The 32-bit layout the stack reads and writes: natural alignment, no packing.
static_assert(sizeof(BTH_LE_UUID) == 20 && alignof(BTH_LE_UUID) == 4);
static_assert(sizeof(BTH_LE_GATT_SERVICE) == 24);
static_assert(sizeof(BTH_LE_GATT_CHARACTERISTIC) == 36);
static_assert(sizeof(BTH_LE_GATT_DESCRIPTOR) == 32);
static_assert(sizeof(BTH_LE_GATT_DESCRIPTOR_TYPE) == 4 && sizeof(BTH_LE_GATT_EVENT_TYPE) == 4);
static_assert(offsetof(BTH_LE_GATT_DESCRIPTOR_VALUE, DataSize) == 72);
static_assert(offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) == 4);
static_assert(offsetof(BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION, Characteristics) == 4);
static_assert(sizeof(BLUETOOTH_GATT_VALUE_CHANGED_EVENT) == 12);
#endif

extern "C" {
HRESULT WINAPI BluetoothGATTGetServices(HANDLE hDevice, USHORT ServicesBufferCount,
                                        BTH_LE_GATT_SERVICE* ServicesBuffer,
                                        USHORT* ServicesBufferActual, ULONG Flags);
HRESULT WINAPI BluetoothGATTGetCharacteristics(HANDLE hDevice, BTH_LE_GATT_SERVICE* Service,
                                               USHORT CharacteristicsBufferCount,
                                               BTH_LE_GATT_CHARACTERISTIC* CharacteristicsBuffer,
                                               USHORT* CharacteristicsBufferActual, ULONG Flags);
HRESULT WINAPI BluetoothGATTGetDescriptors(HANDLE hDevice, BTH_LE_GATT_CHARACTERISTIC* Characteristic,
                                           USHORT DescriptorsBufferCount,
                                           BTH_LE_GATT_DESCRIPTOR* DescriptorsBuffer,
                                           USHORT* DescriptorsBufferActual, ULONG Flags);
HRESULT WINAPI BluetoothGATTSetDescriptorValue(HANDLE hDevice, BTH_LE_GATT_DESCRIPTOR* Descriptor,
                                               BTH_LE_GATT_DESCRIPTOR_VALUE* DescriptorValue, ULONG Flags);
HRESULT WINAPI BluetoothGATTRegisterEvent(HANDLE hService, BTH_LE_GATT_EVENT_TYPE EventType,
                                          PVOID EventParameterIn, PFNBLUETOOTH_GATT_EVENT_CALLBACK Callback,
                                          PVOID CallbackContext, BLUETOOTH_GATT_EVENT_HANDLE* pEventHandle,
                                          ULONG Flags);
HRESULT WINAPI BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE EventHandle, ULONG Flags);
HRESULT WINAPI BluetoothGATTGetCharacteristicValue(HANDLE hDevice, BTH_LE_GATT_CHARACTERISTIC* Characteristic,
                                                   ULONG CharacteristicValueDataSize,
                                                   BTH_LE_GATT_CHARACTERISTIC_VALUE* CharacteristicValue,
                                                   USHORT* CharacteristicValueSizeRequired, ULONG Flags);
HRESULT WINAPI BluetoothGATTSetCharacteristicValue(HANDLE hDevice, BTH_LE_GATT_CHARACTERISTIC* Characteristic,
                                                   BTH_LE_GATT_CHARACTERISTIC_VALUE* CharacteristicValue,
                                                   BTH_LE_GATT_RELIABLE_WRITE_CONTEXT ReliableWriteContext,
                                                   ULONG Flags);
}

namespace platform {
using ::BluetoothGATTGetCharacteristics;
using ::BluetoothGATTGetCharacteristicValue;
using ::BluetoothGATTGetDescriptors;
using ::BluetoothGATTGetServices;
using ::BluetoothGATTRegisterEvent;
using ::BluetoothGATTSetCharacteristicValue;
using ::BluetoothGATTSetDescriptorValue;
using ::BluetoothGATTUnregisterEvent;
}  // namespace platform
