// Windows: the Bluetooth LE GATT family, from BluetoothApis.dll.
//
// mingw-w64 ships the import library (libbluetoothapis.a) but not the
// headers that declare the GATT records and calls, so they are declared from
// the published API reference: the records in platform/gatt_records.h (shared
// with the host), the calls here. They must match the system's ABI exactly:
// the records are read and written by the Bluetooth stack (checked below), the
// calls are __stdcall (their decorated names, _BluetoothGATTGetServices@20 and
// so on, are what the import library exports), and so is the event callback.
#pragma once

#include <cstddef>

#include "platform/gatt_records.h"
#include "platform/windows/types.h"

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
