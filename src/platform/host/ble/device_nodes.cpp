// The device node calls of the seam over the device world's nodes. A node's
// instance ID is made from its BLE interface path the way the system forms
// one ("\\?\bthle#dev_x#7&y#{class}" is the interface of "BTHLE\DEV_X\7&Y").
#include "platform/device_nodes.h"

#include <cstring>
#include <cwctype>

#include "platform/host/ble/device_world.h"
#include "platform/host/call_entry.h"
#include "platform/host/case_blind.h"

namespace host {
namespace {

std::wstring InstanceIdOf(const std::wstring& interfacePath) {
    std::wstring rest = interfacePath.rfind(L"\\\\?\\", 0) == 0 ? interfacePath.substr(4) : interfacePath;
    auto classAt = rest.rfind(L"#{");
    if (classAt != std::wstring::npos) rest.resize(classAt);
    for (auto& c : rest) c = c == L'#' ? L'\\' : static_cast<wchar_t>(std::towupper(c));
    return rest;
}

bool SameKey(const DEVPROPKEY& a, const DEVPROPKEY& b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

}  // namespace
}  // namespace host

namespace platform {

CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR deviceInterface, const DEVPROPKEY* propertyKey,
                                            DEVPROPTYPE* propertyType, PBYTE propertyBuffer, PULONG propertyBufferSize,
                                            ULONG flags) {
    if (auto fault = host::EnterCall(host::call::CM_Get_Device_Interface_PropertyW, deviceInterface,
                                     static_cast<const void*>(propertyBuffer),
                                     propertyBufferSize ? *propertyBufferSize : 0))
        return *fault;
    if (!deviceInterface || !propertyKey || !propertyType || !propertyBufferSize) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    for (const auto& node : host::Devices().DeviceNodes()) {
        if (!node.present || !host::SameIgnoringCase(node.interfacePath, deviceInterface)) continue;
        if (!host::SameKey(*propertyKey, DEVPKEY_Device_InstanceId)) return CR_NO_SUCH_VALUE;
        std::wstring id = host::InstanceIdOf(node.interfacePath);
        ULONG needed = static_cast<ULONG>((id.size() + 1) * sizeof(WCHAR));
        *propertyType = DEVPROP_TYPE_STRING;
        if (!propertyBuffer || *propertyBufferSize < needed) {
            *propertyBufferSize = needed;
            return CR_BUFFER_SMALL;
        }
        std::memcpy(propertyBuffer, id.c_str(), needed);
        *propertyBufferSize = needed;
        return CR_SUCCESS;
    }
    return CR_NO_SUCH_DEVICE_INTERFACE;
}

CONFIGRET CM_Locate_DevNodeW(PDEVINST devInst, DEVINSTID_W deviceId, ULONG flags) {
    if (auto fault = host::EnterCall(host::call::CM_Locate_DevNodeW, deviceId, flags)) return *fault;
    if (!devInst || !deviceId) return CR_INVALID_POINTER;
    if (flags != CM_LOCATE_DEVNODE_NORMAL) return CR_INVALID_FLAG;
    for (const auto& node : host::Devices().DeviceNodes()) {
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
    for (const auto& node : host::Devices().DeviceNodes()) {
        if (!node.present || node.devInst != devInst) continue;
        *status = DN_DRIVER_LOADED | DN_STARTED | (node.linkUp ? 0 : DN_DEVICE_DISCONNECTED);
        *problemNumber = 0;
        return CR_SUCCESS;
    }
    return CR_NO_SUCH_DEVINST;
}

}  // namespace platform
