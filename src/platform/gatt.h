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

#include "platform/gatt_records.h"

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
