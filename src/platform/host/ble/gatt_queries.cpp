// GATT queries and descriptor writes of the simulated devices.
#include <cstring>

#include "platform/gatt.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/host/ble/gatt_access.h"

namespace host {

// On failure, device and service are left untouched. On success, service is the index the
// interface handle carries; FindCharacteristicIn and the queries read a negative index as the
// whole device.
HRESULT ResolveInterface(HANDLE handle, std::shared_ptr<VirtualDevice>& device, int& service) {
    auto itf = FindHandleAs<InterfaceHandle>(handle);
    if (!itf) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    if (!itf->device->Reachable()) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    device = itf->device;
    service = itf->service;
    return S_OK;
}

namespace {

// Copies `items` into a caller buffer of `capacity`, reporting the count.
template <typename T>
HRESULT CopyOut(const std::vector<T>& items, USHORT capacity, T* buffer, USHORT* actual) {
    // The count is written before the size check, which makes the two-call protocol work. For
    // example, 3 items with capacity 0 give *actual 3 and ERROR_MORE_DATA, and a second call with
    // capacity 3 copies them. No items gives S_OK even with a null buffer.
    if (!actual) return E_INVALIDARG;
    *actual = static_cast<USHORT>(items.size());
    if (items.empty()) return S_OK;
    if (!buffer || capacity < items.size()) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
    std::memcpy(buffer, items.data(), items.size() * sizeof(T));
    return S_OK;
}

}  // namespace
}  // namespace host

namespace host {

// Copies the records under the world lock and fills the caller's buffer only after releasing it. A
// service interface handle lists only its own service.
HRESULT SimulatedDeviceWorld::BluetoothGATTGetServices(HANDLE device, USHORT capacity, BTH_LE_GATT_SERVICE* buffer,
                                                       USHORT* actual, ULONG /*flags*/) {
    std::shared_ptr<host::VirtualDevice> dev;
    int only = -1;
    if (HRESULT hr = host::ResolveInterface(device, dev, only); FAILED(hr)) return hr;
    std::vector<BTH_LE_GATT_SERVICE> services;
    {
        std::lock_guard<std::mutex> guard(host::World().lock);
        for (std::size_t s = 0; s < dev->services.size(); ++s)
            if (only < 0 || static_cast<int>(s) == only) services.push_back(dev->services[s].record);
    }
    return host::CopyOut(services, capacity, buffer, actual);
}

// With no service given, returns every characteristic in the handle's scope, in service order.
// With a service given, returns only that service's characteristics, stopping at the first match.
HRESULT SimulatedDeviceWorld::BluetoothGATTGetCharacteristics(HANDLE device, BTH_LE_GATT_SERVICE* service,
                                                              USHORT capacity, BTH_LE_GATT_CHARACTERISTIC* buffer,
                                                              USHORT* actual, ULONG /*flags*/) {
    std::shared_ptr<host::VirtualDevice> dev;
    int only = -1;
    if (HRESULT hr = host::ResolveInterface(device, dev, only); FAILED(hr)) return hr;
    std::vector<BTH_LE_GATT_CHARACTERISTIC> chars;
    {
        std::lock_guard<std::mutex> guard(host::World().lock);
        for (std::size_t s = 0; s < dev->services.size(); ++s) {
            const auto& vs = dev->services[s];
            if (only >= 0 && static_cast<int>(s) != only) continue;
            if (service && vs.record.AttributeHandle != service->AttributeHandle) continue;
            for (const auto& c : vs.characteristics) chars.push_back(c.record);
            if (service) break;
        }
        // Not found only when the device has no such service at all. A known service outside this
        // handle's scope, or one without characteristics, gives a count of zero.
        if (service && chars.empty() && !dev->FindService(service->AttributeHandle))
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    return host::CopyOut(chars, capacity, buffer, actual);
}

// The descriptors are copied under the lock and handed to CopyOut after the lock is released.
HRESULT SimulatedDeviceWorld::BluetoothGATTGetDescriptors(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                                          USHORT capacity, BTH_LE_GATT_DESCRIPTOR* buffer,
                                                          USHORT* actual, ULONG /*flags*/) {
    if (!characteristic) return E_INVALIDARG;
    std::shared_ptr<host::VirtualDevice> dev;
    int only = -1;
    if (HRESULT hr = host::ResolveInterface(device, dev, only); FAILED(hr)) return hr;
    std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors;
    {
        std::lock_guard<std::mutex> guard(host::World().lock);
        auto* c = host::FindCharacteristicIn(*dev, only, characteristic->AttributeHandle);
        if (!c) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        descriptors = c->descriptors;
    }
    return host::CopyOut(descriptors, capacity, buffer, actual);
}

// Only a client-configuration descriptor changes state: its IsSubscribeToNotification sets
// notifying, which Notify checks before sending. Writing any other descriptor of the
// characteristic returns S_OK and stores nothing. A handle that is not among the characteristic's
// descriptors gives ERROR_NOT_FOUND.
HRESULT SimulatedDeviceWorld::BluetoothGATTSetDescriptorValue(HANDLE device, BTH_LE_GATT_DESCRIPTOR* descriptor,
                                                              BTH_LE_GATT_DESCRIPTOR_VALUE* value, ULONG /*flags*/) {
    if (!descriptor || !value) return E_INVALIDARG;
    std::shared_ptr<host::VirtualDevice> dev;
    int only = -1;
    if (HRESULT hr = host::ResolveInterface(device, dev, only); FAILED(hr)) return hr;
    std::lock_guard<std::mutex> guard(host::World().lock);
    auto* c = host::FindCharacteristicIn(*dev, only, descriptor->CharacteristicHandle);
    if (!c) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    for (const auto& d : c->descriptors) {
        if (d.AttributeHandle != descriptor->AttributeHandle) continue;
        if (d.DescriptorType == ClientCharacteristicConfiguration) {
            // A client-configuration descriptor accepts only a value of the same descriptor type.
            if (value->DescriptorType != ClientCharacteristicConfiguration) return E_INVALIDARG;
            c->notifying = value->ClientCharacteristicConfiguration.IsSubscribeToNotification != 0;
        }
        return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

}  // namespace host
