/*
 * Answers the SetupDi device-enumeration calls from the simulated devices. SetupDiGetClassDevsW
 * copies the world's device list, and MakeDeviceInfoSet filters it into a set of member devices
 * and, when interfaces are asked for, their interfaces, kept behind a handle. The enum calls write
 * a 1-based index into the Reserved field of the caller's structure, and the property and detail
 * calls read it back from there. Those later calls therefore need a structure that an enum call
 * filled from the same set. The member and interface lists are fixed once the set is made, but
 * names and hardware ids are read live under the world lock. SetupDiDestroyDeviceInfoList removes
 * the handle.
 */
#include "platform/device_setup.h"

#include <cstddef>
#include <cstring>

#include "platform/host/ble/simulated_world.h"
#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/host/handles.h"
#include "platform/last_error.h"

namespace host {
namespace {

struct DeviceInfoSet : HandleObject {
    // Points at the lock passed to MakeDeviceInfoSet. The property call locks it while reading
    // names and hardware ids.
    std::mutex* guard = nullptr;  // guards the devices' names and hardware ids
    std::vector<std::shared_ptr<VirtualDevice>> devices;
    struct Interface {
        GUID interfaceClass;
        std::wstring path;
        std::shared_ptr<VirtualDevice> device;
    };
    // Interfaces in the order they were offered: a device's own interface first, then its
    // services. Reserved in interface data holds a position in this list plus 1.
    std::vector<Interface> interfaces;
};

BOOL Fail(DWORD code) {
    platform::SetLastError(code);
    return FALSE;
}

std::shared_ptr<VirtualDevice> MemberOf(DeviceInfoSet& set, const SP_DEVINFO_DATA* data) {
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
    // Reserved holds a member's index plus 1, so 0 marks a structure that no enum call filled.
    // Out-of-range values give null.
    std::size_t member = data->Reserved;
    if (member == 0 || member > set.devices.size()) return nullptr;
    return set.devices[member - 1];
}

}  // namespace
}  // namespace host

namespace host {

using platform::SetLastError;

HDEVINFO SimulatedDeviceWorld::SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR /*enumerator*/, HWND /*parent*/,
                                                    DWORD flags) {
    host::BleWorld& world = host::World();
    std::vector<std::shared_ptr<VirtualDevice>> devices;
    {
        std::lock_guard<std::mutex> guard(world.lock);
        // Only the list of shared pointers is copied here. MakeDeviceInfoSet takes the same lock
        // again to read each device's fields.
        devices = world.devices;
    }
    return MakeDeviceInfoSet(devices, world.lock, classGuid, flags);
}

HDEVINFO MakeDeviceInfoSet(const std::vector<std::shared_ptr<VirtualDevice>>& devices, std::mutex& guardedBy,
                           const GUID* classGuid, DWORD flags) {
    // Without DIGCF_ALLCLASSES a class GUID is required.
    bool allClasses = flags & DIGCF_ALLCLASSES;
    if (!classGuid && !allClasses) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    set->guard = &guardedBy;
    {
        std::lock_guard<std::mutex> guard(guardedBy);
        for (const auto& dev : devices) {
            if ((flags & DIGCF_PRESENT) && !dev->present) continue;
            // Without interfaces, the members are the devices when the class is Bluetooth or all
            // classes are asked for. Any other class gives an empty set.
            if (!(flags & DIGCF_DEVICEINTERFACE)) {
                if (allClasses || *classGuid == GUID_DEVCLASS_BLUETOOTH) set->devices.push_back(dev);
                continue;
            }
            std::size_t before = set->interfaces.size();
            auto offer = [&](const GUID& cls, const std::wstring& path) {
                if (allClasses || cls == *classGuid) set->interfaces.push_back({cls, path, dev});
            };
            if (dev->hasInterface) offer(GUID_BLUETOOTHLE_DEVICE_INTERFACE, dev->interfacePath);
            for (const auto& s : dev->services) offer(s.interfaceClass, s.interfacePath);
            // With DIGCF_DEVICEINTERFACE, a device joins the members only if at least one of its
            // interfaces matched.
            if (set->interfaces.size() > before) set->devices.push_back(dev);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return host::AddHandle(std::move(set));
}

BOOL SimulatedDeviceWorld::SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD memberIndex, SP_DEVINFO_DATA* data) {
    auto set = host::FindHandleAs<DeviceInfoSet>(handle);
    if (!set) return host::Fail(ERROR_INVALID_HANDLE);
    if (!data) return host::Fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) return host::Fail(ERROR_INVALID_USER_BUFFER);
    if (memberIndex >= set->devices.size()) return host::Fail(ERROR_NO_MORE_ITEMS);
    data->ClassGuid = GUID_DEVCLASS_BLUETOOTH;
    data->DevInst = set->devices[memberIndex]->devInst;
    // Stores the index plus 1, so MemberOf can tell an unfilled structure, which holds 0, from
    // member 0.
    data->Reserved = memberIndex + 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SimulatedDeviceWorld::SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD property,
                                                             DWORD* propertyRegDataType, BYTE* buffer, DWORD bufferSize,
                                                             DWORD* requiredSize) {
    auto set = host::FindHandleAs<DeviceInfoSet>(handle);
    if (!set) return host::Fail(ERROR_INVALID_HANDLE);
    // A null data passes this check, and MemberOf then turns it into ERROR_INVALID_PARAMETER.
    if (data && data->cbSize != sizeof(SP_DEVINFO_DATA)) return host::Fail(ERROR_INVALID_USER_BUFFER);
    auto dev = host::MemberOf(*set, data);
    if (!dev) return host::Fail(ERROR_INVALID_PARAMETER);

    std::wstring value;
    DWORD type = REG_SZ;
    {
        std::lock_guard<std::mutex> guard(*set->guard);
        if (property == SPDRP_FRIENDLYNAME) {
            if (!dev->name) return host::Fail(ERROR_INVALID_DATA);
            value = *dev->name;
            // The NUL is part of the returned value: the name "Tag" becomes 4 characters, or 8
            // bytes.
            value.push_back(L'\0');
        } else if (property == SPDRP_HARDWAREID) {
            if (dev->hardwareIds.empty()) return host::Fail(ERROR_INVALID_DATA);
            for (const auto& id : dev->hardwareIds) {
                value += id;
                value.push_back(L'\0');
            }
            // Multi-string form: each id ends in a NUL and the list ends in one more. Ids "A" and
            // "BC" give A\0BC\0\0, which is 6 characters, or 12 bytes.
            value.push_back(L'\0');
            type = REG_MULTI_SZ;
        } else {
            return host::Fail(ERROR_INVALID_DATA);
        }
    }
    auto bytes = static_cast<DWORD>(value.size() * sizeof(WCHAR));
    // The required size is reported before the buffer checks, so a first call without a buffer
    // learns it.
    if (requiredSize) *requiredSize = bytes;
    // No buffer with a nonzero size is a bad argument. No buffer with size 0 is the size query and
    // gets ERROR_INSUFFICIENT_BUFFER.
    if (!buffer && bufferSize != 0) return host::Fail(ERROR_INVALID_USER_BUFFER);
    if (!buffer || bufferSize < bytes) return host::Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, value.data(), bytes);
    // The type is written only when the value was copied.
    if (propertyRegDataType) *propertyRegDataType = type;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SimulatedDeviceWorld::SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfoData,
                                                       const GUID* interfaceClassGuid, DWORD memberIndex,
                                                       SP_DEVICE_INTERFACE_DATA* data) {
    auto set = host::FindHandleAs<DeviceInfoSet>(handle);
    if (!set) return host::Fail(ERROR_INVALID_HANDLE);
    if (!interfaceClassGuid || !data) return host::Fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return host::Fail(ERROR_INVALID_USER_BUFFER);
    std::shared_ptr<host::VirtualDevice> only;
    if (deviceInfoData) {
        only = host::MemberOf(*set, deviceInfoData);
        if (!only) return host::Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD seen = 0;
    for (std::size_t i = 0; i < set->interfaces.size(); ++i) {
        const auto& itf = set->interfaces[i];
        // memberIndex counts only interfaces of the asked class, and only those of the given
        // device when one is passed. Reserved records the position in the whole list.
        if (itf.interfaceClass != *interfaceClassGuid || (only && itf.device != only)) continue;
        if (seen++ != memberIndex) continue;
        data->InterfaceClassGuid = itf.interfaceClass;
        data->Flags = 1;  // SPINT_ACTIVE
        data->Reserved = i + 1;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return host::Fail(ERROR_NO_MORE_ITEMS);
}

BOOL SimulatedDeviceWorld::SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* data,
                                                            SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                                            DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData) {
    auto set = host::FindHandleAs<DeviceInfoSet>(handle);
    if (!set) return host::Fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > set->interfaces.size())
        return host::Fail(ERROR_INVALID_PARAMETER);
    const auto& itf = set->interfaces[data->Reserved - 1];
    // The fixed part up to DevicePath, plus the path and its NUL in WCHARs.
    auto needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                     (itf.path.size() + 1) * sizeof(WCHAR));
    if (requiredSize) *requiredSize = needed;
    // With no detail buffer, a size of 0 is the size query and gets ERROR_INSUFFICIENT_BUFFER
    // after the size was reported. A nonzero size is a bad buffer.
    if (!detail) return host::Fail(detailSize != 0 ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    // cbSize must be the size of the fixed structure, not detailSize.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return host::Fail(ERROR_INVALID_USER_BUFFER);
    if (detailSize < needed) return host::Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, itf.path.c_str(), (itf.path.size() + 1) * sizeof(WCHAR));
    // The path has already been copied, so a bad cbSize here fails with the path written.
    if (deviceInfoData) {
        if (deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return host::Fail(ERROR_INVALID_USER_BUFFER);
        // Looks up the member index of the interface's device, so the device data written here
        // works with the member calls.
        for (std::size_t m = 0; m < set->devices.size(); ++m) {
            if (set->devices[m] != itf.device) continue;
            deviceInfoData->ClassGuid = GUID_DEVCLASS_BLUETOOTH;
            deviceInfoData->DevInst = itf.device->devInst;
            deviceInfoData->Reserved = m + 1;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SimulatedDeviceWorld::SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    // The handle must be a device info set before it is removed, so this call does not destroy
    // another kind of handle.
    if (!host::FindHandleAs<DeviceInfoSet>(handle) || !host::RemoveHandle(handle))
        return host::Fail(ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace host
