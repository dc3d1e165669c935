// Lookups shared by the host's GATT calls.
#pragma once

#include "platform/host/ble/simulated_world.h"

namespace host {

// The device and service an interface handle names; an HRESULT failure for
// an unknown handle or a device that is not present.
HRESULT ResolveInterface(HANDLE handle, std::shared_ptr<VirtualDevice>& device, int& service);

// A characteristic by attribute handle, within one service when service >= 0.
// Call with the world locked.
inline VirtualCharacteristic* FindCharacteristicIn(VirtualDevice& device, int service, USHORT attributeHandle) {
    if (service < 0) return device.FindCharacteristic(attributeHandle);
    for (auto& c : device.services[static_cast<std::size_t>(service)].characteristics)
        if (c.record.AttributeHandle == attributeHandle) return &c;
    return nullptr;
}

}  // namespace host
