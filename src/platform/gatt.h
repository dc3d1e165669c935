// Bluetooth LE GATT family: the services, characteristics and descriptors of
// a device, descriptor and value reads and writes, and value-changed events.
//
// Contract (as on Windows):
// - Every call returns an HRESULT: S_OK, or HRESULT_FROM_WIN32 of the Win32
//   code. A query whose capacity is too small fails with ERROR_MORE_DATA and
//   reports the full count; a handle of a device that is not present fails
//   with ERROR_DEVICE_NOT_CONNECTED; an unknown handle with
//   ERROR_INVALID_HANDLE.
// - Queries take a device handle or a GATT service handle (CreateFileW on an
//   interface path). Records are plain data, copied in and out; the caller
//   owns every buffer.
// - BluetoothGATTRegisterEvent registers a callback for value changes of the
//   given characteristics. The callback runs on a thread of the Bluetooth
//   stack, never the caller's, possibly while other callbacks run; it must not
//   let an exception escape. A registration outlives the service handle it was
//   made on, until BluetoothGATTUnregisterEvent cancels it.
// - Calls do not wait for the device's answer; answers arrive as callbacks.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
#include "platform/windows/gatt.h"
#else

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

using BLUETOOTH_GATT_EVENT_HANDLE = void*;
using BTH_LE_GATT_RELIABLE_WRITE_CONTEXT = std::uint64_t;

#ifndef CALLBACK
#define CALLBACK
#endif

// Callbacks are declared CALLBACK: the Windows stack calls them __stdcall.
using PFNBLUETOOTH_GATT_EVENT_CALLBACK = void(CALLBACK*)(BTH_LE_GATT_EVENT_TYPE eventType,
                                                         PVOID eventOutParameter, PVOID context);

struct BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION {
    USHORT NumCharacteristics;
    BTH_LE_GATT_CHARACTERISTIC Characteristics[1];
};

struct BLUETOOTH_GATT_VALUE_CHANGED_EVENT {
    USHORT ChangedAttributeHandle;
    SIZE_T CharacteristicValueDataSize;
    BTH_LE_GATT_CHARACTERISTIC_VALUE* CharacteristicValue;
};

inline constexpr ULONG BLUETOOTH_GATT_FLAG_NONE = 0;

namespace platform {
HRESULT BluetoothGATTGetServices(HANDLE device, USHORT servicesBufferCount,
                                 BTH_LE_GATT_SERVICE* servicesBuffer,
                                 USHORT* servicesBufferActual, ULONG flags);
HRESULT BluetoothGATTGetCharacteristics(HANDLE device, BTH_LE_GATT_SERVICE* service,
                                        USHORT characteristicsBufferCount,
                                        BTH_LE_GATT_CHARACTERISTIC* characteristicsBuffer,
                                        USHORT* characteristicsBufferActual, ULONG flags);
HRESULT BluetoothGATTGetDescriptors(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                    USHORT descriptorsBufferCount,
                                    BTH_LE_GATT_DESCRIPTOR* descriptorsBuffer,
                                    USHORT* descriptorsBufferActual, ULONG flags);
HRESULT BluetoothGATTSetDescriptorValue(HANDLE device, BTH_LE_GATT_DESCRIPTOR* descriptor,
                                        BTH_LE_GATT_DESCRIPTOR_VALUE* descriptorValue,
                                        ULONG flags);
HRESULT BluetoothGATTRegisterEvent(HANDLE service, BTH_LE_GATT_EVENT_TYPE eventType,
                                   PVOID eventParameterIn,
                                   PFNBLUETOOTH_GATT_EVENT_CALLBACK callback,
                                   PVOID callbackContext,
                                   BLUETOOTH_GATT_EVENT_HANDLE* eventHandle, ULONG flags);
HRESULT BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE eventHandle, ULONG flags);
HRESULT BluetoothGATTGetCharacteristicValue(HANDLE device,
                                            BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                            ULONG characteristicValueDataSize,
                                            BTH_LE_GATT_CHARACTERISTIC_VALUE* characteristicValue,
                                            USHORT* characteristicValueSizeRequired,
                                            ULONG flags);
HRESULT BluetoothGATTSetCharacteristicValue(HANDLE device,
                                            BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                            BTH_LE_GATT_CHARACTERISTIC_VALUE* characteristicValue,
                                            BTH_LE_GATT_RELIABLE_WRITE_CONTEXT reliableWriteContext,
                                            ULONG flags);
}  // namespace platform
#endif
