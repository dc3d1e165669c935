// The device-setup and GATT calls of the seam: enter (record, then ask for
// a fault), then hand over to the device world.
#include "platform/device_setup.h"
#include "platform/gatt.h"
#include "platform/host/ble/device_world.h"
#include "platform/host/call_entry.h"
#include "platform/last_error.h"

namespace host {
namespace {

// Sets the platform last-error to the fault code and returns FALSE, the failure form of the BOOL
// setup calls.
BOOL Fail(DWORD code) {
    platform::SetLastError(code);
    return FALSE;
}

}  // namespace
}  // namespace host

namespace platform {

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags) {
    // EnterCall gets the call's id and a chosen subset of its arguments. When it returns a fault,
    // the call fails at once without reaching the device world. flags is passed through
    // host::AsHex rather than as a raw number.
    if (auto fault =
            host::EnterCall(host::call::SetupDiGetClassDevsW, classGuid, enumerator, parent, host::AsHex(flags))) {
        // This call fails by returning INVALID_HANDLE_VALUE after setting the last-error, not
        // through Fail, because its result is a handle rather than a BOOL.
        SetLastError(*fault);
        return INVALID_HANDLE_VALUE;
    }
    return host::Devices().SetupDiGetClassDevsW(classGuid, enumerator, parent, flags);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD memberIndex, SP_DEVINFO_DATA* data) {
    // Only the handle and index are recorded; `data` is not passed to EnterCall.
    if (auto fault = host::EnterCall(host::call::SetupDiEnumDeviceInfo, handle, memberIndex)) return host::Fail(*fault);
    return host::Devices().SetupDiEnumDeviceInfo(handle, memberIndex, data);
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD property,
                                       DWORD* propertyRegDataType, BYTE* buffer, DWORD bufferSize,
                                       DWORD* requiredSize) {
    // The buffer is recorded by its pointer value alone, cast to const void*, together with its
    // size. The output arguments are not recorded.
    if (auto fault = host::EnterCall(host::call::SetupDiGetDeviceRegistryPropertyW, handle, property,
                                     static_cast<const void*>(buffer), bufferSize))
        return host::Fail(*fault);
    return host::Devices().SetupDiGetDeviceRegistryPropertyW(handle, data, property, propertyRegDataType, buffer,
                                                             bufferSize, requiredSize);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfoData, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* data) {
    // The interface class GUID is recorded as a pointer, next to the handle and member index.
    if (auto fault = host::EnterCall(host::call::SetupDiEnumDeviceInterfaces, handle, interfaceClassGuid, memberIndex))
        return host::Fail(*fault);
    return host::Devices().SetupDiEnumDeviceInterfaces(handle, deviceInfoData, interfaceClassGuid, memberIndex, data);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* deviceInfoData) {
    // Records whether a detail buffer was given, through its address, and the size given. The
    // other output arguments are not recorded.
    if (auto fault = host::EnterCall(host::call::SetupDiGetDeviceInterfaceDetailW, handle,
                                     static_cast<const void*>(detail), detailSize))
        return host::Fail(*fault);
    return host::Devices().SetupDiGetDeviceInterfaceDetailW(handle, data, detail, detailSize, requiredSize,
                                                            deviceInfoData);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    // A fault here leaves the list to the device world undestroyed, since the call returns before
    // handing over.
    if (auto fault = host::EnterCall(host::call::SetupDiDestroyDeviceInfoList, handle)) return host::Fail(*fault);
    return host::Devices().SetupDiDestroyDeviceInfoList(handle);
}

HRESULT BluetoothGATTGetServices(HANDLE device, USHORT capacity, BTH_LE_GATT_SERVICE* buffer, USHORT* actual,
                                 ULONG flags) {
    // The HRESULT calls return the fault value itself as the HRESULT and set no last-error. The
    // buffer pointer is recorded, not its contents.
    if (auto fault = host::EnterCall(host::call::BluetoothGATTGetServices, device, capacity,
                                     static_cast<const void*>(buffer), flags))
        return static_cast<HRESULT>(*fault);
    return host::Devices().BluetoothGATTGetServices(device, capacity, buffer, actual, flags);
}

HRESULT BluetoothGATTGetCharacteristics(HANDLE device, BTH_LE_GATT_SERVICE* service, USHORT capacity,
                                        BTH_LE_GATT_CHARACTERISTIC* buffer, USHORT* actual, ULONG flags) {
    if (auto fault =
            host::EnterCall(host::call::BluetoothGATTGetCharacteristics, device, service ? service->AttributeHandle : 0,
                            capacity, static_cast<const void*>(buffer), flags))
        return static_cast<HRESULT>(*fault);
    return host::Devices().BluetoothGATTGetCharacteristics(device, service, capacity, buffer, actual, flags);
}

HRESULT BluetoothGATTGetDescriptors(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic, USHORT capacity,
                                    BTH_LE_GATT_DESCRIPTOR* buffer, USHORT* actual, ULONG flags) {
    // A null characteristic is recorded as handle 0, as with services.
    if (auto fault = host::EnterCall(host::call::BluetoothGATTGetDescriptors, device,
                                     characteristic ? characteristic->AttributeHandle : 0, capacity,
                                     static_cast<const void*>(buffer), flags))
        return static_cast<HRESULT>(*fault);
    return host::Devices().BluetoothGATTGetDescriptors(device, characteristic, capacity, buffer, actual, flags);
}

HRESULT BluetoothGATTSetDescriptorValue(HANDLE device, BTH_LE_GATT_DESCRIPTOR* descriptor,
                                        BTH_LE_GATT_DESCRIPTOR_VALUE* value, ULONG flags) {
    if (auto fault = host::EnterCall(
            host::call::BluetoothGATTSetDescriptorValue, device, descriptor ? descriptor->AttributeHandle : 0,
            value ? static_cast<int>(value->DescriptorType) : -1,
            value ? value->ClientCharacteristicConfiguration.IsSubscribeToNotification : 0,
            value ? value->ClientCharacteristicConfiguration.IsSubscribeToIndication : 0, flags))
        return static_cast<HRESULT>(*fault);
    return host::Devices().BluetoothGATTSetDescriptorValue(device, descriptor, value, flags);
}

HRESULT BluetoothGATTRegisterEvent(HANDLE service, BTH_LE_GATT_EVENT_TYPE eventType, PVOID eventParameterIn,
                                   PFNBLUETOOTH_GATT_EVENT_CALLBACK callback, PVOID callbackContext,
                                   BLUETOOTH_GATT_EVENT_HANDLE* eventHandle, ULONG flags) {
    // eventParameterIn is read as a value-changed registration whatever eventType is. The first
    // characteristic's handle is recorded only when the count is nonzero, so an empty registration
    // is never indexed.
    auto* in = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION*>(eventParameterIn);
    if (auto fault = host::EnterCall(host::call::BluetoothGATTRegisterEvent, service, static_cast<int>(eventType),
                                     in ? in->NumCharacteristics : 0,
                                     in && in->NumCharacteristics ? in->Characteristics[0].AttributeHandle : 0,
                                     callbackContext, flags))
        return static_cast<HRESULT>(*fault);
    return host::Devices().BluetoothGATTRegisterEvent(service, eventType, eventParameterIn, callback, callbackContext,
                                                      eventHandle, flags);
}

HRESULT BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE eventHandle, ULONG flags) {
    // Records only the event handle and flags before handing over.
    if (auto fault = host::EnterCall(host::call::BluetoothGATTUnregisterEvent, eventHandle, flags))
        return static_cast<HRESULT>(*fault);
    return host::Devices().BluetoothGATTUnregisterEvent(eventHandle, flags);
}

HRESULT BluetoothGATTGetCharacteristicValue(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                            ULONG valueDataSize, BTH_LE_GATT_CHARACTERISTIC_VALUE* value,
                                            USHORT* sizeRequired, ULONG flags) {
    // A null characteristic is recorded as handle 0. The value buffer's address is recorded with
    // its size, not its contents.
    if (auto fault = host::EnterCall(host::call::BluetoothGATTGetCharacteristicValue, device,
                                     characteristic ? characteristic->AttributeHandle : 0, valueDataSize,
                                     static_cast<const void*>(value), flags))
        return static_cast<HRESULT>(*fault);
    return host::Devices().BluetoothGATTGetCharacteristicValue(device, characteristic, valueDataSize, value,
                                                               sizeRequired, flags);
}

HRESULT BluetoothGATTSetCharacteristicValue(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                            BTH_LE_GATT_CHARACTERISTIC_VALUE* value,
                                            BTH_LE_GATT_RELIABLE_WRITE_CONTEXT reliableWriteContext, ULONG flags) {
    if (auto fault = host::EnterCall(host::call::BluetoothGATTSetCharacteristicValue, device,
                                     characteristic ? characteristic->AttributeHandle : 0, value ? value->DataSize : 0,
                                     reliableWriteContext, flags))
        return static_cast<HRESULT>(*fault);
    return host::Devices().BluetoothGATTSetCharacteristicValue(device, characteristic, value, reliableWriteContext,
                                                               flags);
}

}  // namespace platform
