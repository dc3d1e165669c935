// The device node calls of the seam over the device world's nodes. A node's
// instance ID is made from its BLE interface path the way the system forms
// one ("\\?\bthle#dev_x#7&y#{class}" is the interface of "BTHLE\DEV_X\7&Y").
#include "platform/device_nodes.h"

#include <cstring>
#include <cwctype>

#include "platform/device_setup.h"
#include "platform/host/ble/device_world.h"
#include "platform/host/call_entry.h"
#include "platform/host/case_blind.h"

namespace host {
namespace {

std::wstring InstanceIdOf(const std::wstring& interfacePath) {
    std::wstring rest = interfacePath.rfind(L"\\\\?\\", 0) == 0 ? interfacePath.substr(4) : interfacePath;
    auto classAt = rest.rfind(L"#{");
    // A path with no class part keeps all of its characters.
    if (classAt != std::wstring::npos) rest.resize(classAt);
    for (auto& c : rest) c = c == L'#' ? L'\\' : static_cast<wchar_t>(std::towupper(c));
    return rest;
}

// Compares the GUID of the property set and the property id.
bool SameKey(const DEVPROPKEY& a, const DEVPROPKEY& b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

// A string property out, with the two-call size protocol.
CONFIGRET StringOut(const std::wstring& text, DEVPROPTYPE* type, PBYTE buffer, PULONG bufferSize) {
    // The size counts the terminating NUL, in bytes: a 5-character string needs 12.
    ULONG needed = static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR));
    *type = DEVPROP_TYPE_STRING;
    // A null or short buffer gets the needed size back with CR_BUFFER_SMALL, so the caller can
    // allocate and call again. The type is set in that case too.
    if (!buffer || *bufferSize < needed) {
        *bufferSize = needed;
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *bufferSize = needed;
    return CR_SUCCESS;
}

// The present BLE device interfaces, as the list calls give them.
std::wstring InterfaceList(const GUID* interfaceClass) {
    std::wstring list;
    // Any other interface class, or none, gives the empty list, which is a single NUL.
    if (!interfaceClass || !(*interfaceClass == GUID_BLUETOOTHLE_DEVICE_INTERFACE)) return std::wstring(1, L'\0');
    for (const auto& node : Devices().DeviceNodes())
        if (node.present) list += node.interfacePath + L'\0';
    // Each path is followed by its NUL, and the whole list by one more. Two present nodes "a" and
    // "b" give a\0b\0\0, which is 5 characters.
    return list + L'\0';
}

}  // namespace
}  // namespace host

namespace platform {

CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR deviceInterface, const DEVPROPKEY* propertyKey,
                                            DEVPROPTYPE* propertyType, PBYTE propertyBuffer, PULONG propertyBufferSize,
                                            ULONG flags) {
    // If EnterCall returns an injected fault, that result is returned before any argument is
    // checked.
    if (auto fault = host::EnterCall(host::call::CM_Get_Device_Interface_PropertyW, deviceInterface,
                                     static_cast<const void*>(propertyBuffer),
                                     propertyBufferSize ? *propertyBufferSize : 0))
        return *fault;
    // The property buffer may be null: that is the size query handled by StringOut.
    if (!deviceInterface || !propertyKey || !propertyType || !propertyBufferSize) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    for (const auto& node : host::Devices().DeviceNodes()) {
        if (!node.present || !host::SameIgnoringCase(node.interfacePath, deviceInterface)) continue;
        // A found interface answers only the instance id. Any other key gives CR_NO_SUCH_VALUE
        // rather than a device error.
        if (!host::SameKey(*propertyKey, DEVPKEY_Device_InstanceId)) return CR_NO_SUCH_VALUE;
        return host::StringOut(host::InstanceIdOf(node.interfacePath), propertyType, propertyBuffer,
                               propertyBufferSize);
    }
    // Reached also when the interface exists but its node is not present.
    return CR_NO_SUCH_DEVICE_INTERFACE;
}

CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interfaceClassGuid, DEVINSTID_W deviceId,
                                             ULONG flags) {
    if (auto fault = host::EnterCall(host::call::CM_Get_Device_Interface_List_SizeW,
                                     static_cast<const GUID*>(interfaceClassGuid), flags))
        return *fault;
    if (!length || !interfaceClassGuid) return CR_INVALID_POINTER;
    // Only the present-list flag, which is 0, is accepted, and only with no device id filter.
    if (flags != CM_GET_DEVICE_INTERFACE_LIST_PRESENT || deviceId) return CR_INVALID_FLAG;
    *length = static_cast<ULONG>(host::InterfaceList(interfaceClassGuid).size());
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(LPGUID interfaceClassGuid, DEVINSTID_W deviceId, PWCHAR buffer, ULONG bufferLength,
                                        ULONG flags) {
    if (auto fault = host::EnterCall(host::call::CM_Get_Device_Interface_ListW,
                                     static_cast<const GUID*>(interfaceClassGuid), bufferLength, flags))
        return *fault;
    if (!interfaceClassGuid || !buffer) return CR_INVALID_POINTER;
    if (flags != CM_GET_DEVICE_INTERFACE_LIST_PRESENT || deviceId) return CR_INVALID_FLAG;
    std::wstring list = host::InterfaceList(interfaceClassGuid);
    // bufferLength counts characters. The list is copied whole or not at all, and a short buffer
    // leaves it untouched.
    if (bufferLength < list.size()) return CR_BUFFER_SMALL;
    std::memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
    return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_PropertyW(DEVINST devInst, const DEVPROPKEY* propertyKey, DEVPROPTYPE* propertyType,
                                   PBYTE propertyBuffer, PULONG propertyBufferSize, ULONG flags) {
    if (auto fault = host::EnterCall(host::call::CM_Get_DevNode_PropertyW, devInst,
                                     static_cast<const void*>(propertyBuffer),
                                     propertyBufferSize ? *propertyBufferSize : 0))
        return *fault;
    if (!propertyKey || !propertyType || !propertyBufferSize) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    for (const auto& node : host::Devices().DeviceNodes()) {
        if (!node.present || node.devInst != devInst) continue;
        // Only the friendly name is answered, and only for a node that has one.
        if (!host::SameKey(*propertyKey, DEVPKEY_Device_FriendlyName) || !node.name) return CR_NO_SUCH_VALUE;
        return host::StringOut(*node.name, propertyType, propertyBuffer, propertyBufferSize);
    }
    return CR_NO_SUCH_DEVINST;
}

CONFIGRET CM_Locate_DevNodeW(PDEVINST devInst, DEVINSTID_W deviceId, ULONG flags) {
    if (auto fault = host::EnterCall(host::call::CM_Locate_DevNodeW, deviceId, flags)) return *fault;
    if (!devInst || !deviceId) return CR_INVALID_POINTER;
    if (flags != CM_LOCATE_DEVNODE_NORMAL) return CR_INVALID_FLAG;
    for (const auto& node : host::Devices().DeviceNodes()) {
        // Compares against the id built from the interface path, so this finds the node whose id
        // the interface property call reported.
        if (!node.present || !host::SameIgnoringCase(host::InstanceIdOf(node.interfacePath), deviceId)) continue;
        *devInst = node.devInst;
        return CR_SUCCESS;
    }
    return CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problemNumber, DEVINST devInst, ULONG flags) {
    if (auto fault = host::EnterCall(host::call::CM_Get_DevNode_Status, devInst, flags)) return *fault;
    if (!status || !problemNumber) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    // A present node always reports loaded and started, with disconnected added while its link is
    // down. The problem number is always 0.
    for (const auto& node : host::Devices().DeviceNodes()) {
        if (!node.present || node.devInst != devInst) continue;
        *status = DN_DRIVER_LOADED | DN_STARTED | (node.linkUp ? 0 : DN_DEVICE_DISCONNECTED);
        *problemNumber = 0;
        return CR_SUCCESS;
    }
    return CR_NO_SUCH_DEVINST;
}

}  // namespace platform
