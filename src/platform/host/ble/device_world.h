// The device world: what answers the device-setup, GATT and device-interface
// calls of the seam. The seam's functions (device_calls.cpp) enter, record
// and check for faults, then hand the call to the process's one world; each
// world answers with the platform's semantics (records' cbSize, the two-call
// size protocol, HRESULTs of GATT, last errors of device setup): the
// simulated world (simulated_world.h) and BlueZ over D-Bus (bluez/).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/device_setup.h"
#include "platform/gatt.h"

namespace host {

class DeviceWorld {
public:
    virtual ~DeviceWorld() = default;

    // Device setup: as the SetupDi calls of the same names.
    virtual HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags) = 0;
    virtual BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD memberIndex, SP_DEVINFO_DATA* data) = 0;
    virtual BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD property,
                                                   DWORD* propertyRegDataType, BYTE* buffer, DWORD bufferSize,
                                                   DWORD* requiredSize) = 0;
    virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfoData,
                                             const GUID* interfaceClassGuid, DWORD memberIndex,
                                             SP_DEVICE_INTERFACE_DATA* data) = 0;
    virtual BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* data,
                                                  SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                                  DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData) = 0;
    virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) = 0;

    // GATT: as the BluetoothGATT calls of the same names.
    virtual HRESULT BluetoothGATTGetServices(HANDLE device, USHORT capacity, BTH_LE_GATT_SERVICE* buffer,
                                             USHORT* actual, ULONG flags) = 0;
    virtual HRESULT BluetoothGATTGetCharacteristics(HANDLE device, BTH_LE_GATT_SERVICE* service, USHORT capacity,
                                                    BTH_LE_GATT_CHARACTERISTIC* buffer, USHORT* actual,
                                                    ULONG flags) = 0;
    virtual HRESULT BluetoothGATTGetDescriptors(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                                USHORT capacity, BTH_LE_GATT_DESCRIPTOR* buffer, USHORT* actual,
                                                ULONG flags) = 0;
    virtual HRESULT BluetoothGATTSetDescriptorValue(HANDLE device, BTH_LE_GATT_DESCRIPTOR* descriptor,
                                                    BTH_LE_GATT_DESCRIPTOR_VALUE* value, ULONG flags) = 0;
    virtual HRESULT BluetoothGATTRegisterEvent(HANDLE service, BTH_LE_GATT_EVENT_TYPE eventType, PVOID eventParameterIn,
                                               PFNBLUETOOTH_GATT_EVENT_CALLBACK callback, PVOID callbackContext,
                                               BLUETOOTH_GATT_EVENT_HANDLE* eventHandle, ULONG flags) = 0;
    virtual HRESULT BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE eventHandle, ULONG flags) = 0;
    virtual HRESULT BluetoothGATTGetCharacteristicValue(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                                        ULONG valueDataSize, BTH_LE_GATT_CHARACTERISTIC_VALUE* value,
                                                        USHORT* sizeRequired, ULONG flags) = 0;
    virtual HRESULT BluetoothGATTSetCharacteristicValue(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                                        BTH_LE_GATT_CHARACTERISTIC_VALUE* value,
                                                        BTH_LE_GATT_RELIABLE_WRITE_CONTEXT reliableWriteContext,
                                                        ULONG flags) = 0;

    // A device or GATT service interface path ("\\?\..."), opened for
    // CreateFileW: a handle, or INVALID_HANDLE_VALUE with the last error set.
    virtual HANDLE OpenInterface(const std::wstring& path) = 0;

    // The device node of each device there is, for the device node family
    // (device_nodes.h): its BLE interface path, whether it is present and
    // whether its link is up now. Asks nothing of a device; never waits.
    struct Node {
        std::wstring interfacePath;
        std::optional<std::wstring> name;  // none: no friendly name
        DWORD devInst = 0;
        bool present = false;
        bool linkUp = false;
    };
    virtual std::vector<Node> DeviceNodes() = 0;

    // No devices, no registrations: the device side of a fresh world.
    virtual void Forget() = 0;
};

// The process's device world, made on first use and never destroyed
// (device threads outlive main): $KESTRANE_BLE_BACKEND, "simulated" or
// "bluez"; without it, the simulated world when the device file exists,
// else BlueZ.
DeviceWorld& Devices();

// Whether Devices() is (or will be) the simulated world.
bool UsesSimulatedDevices();

}  // namespace host
