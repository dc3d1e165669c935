// Value-changed registrations and the notifications that reach them.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/gatt.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/host/ble/gatt_access.h"

namespace host {
namespace {

// One value-changed registration, held both by the handle table and by the registry. The device is
// held weakly, so a registration never keeps a device alive. The characteristics are attribute
// handles, each checked when the registration is made.
struct Registration : HandleObject {
    std::weak_ptr<VirtualDevice> device;
    std::vector<USHORT> characteristics;
    PFNBLUETOOTH_GATT_EVENT_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    // Cleared before the registration leaves the registry. Deliver reads it again under calling,
    // so once an unregister has waited on calling, no later callback starts.
    std::atomic<bool> active{true};
    std::mutex calling;  // held while the callback runs
};

struct Registry {
    std::mutex lock;
    std::vector<std::shared_ptr<Registration>> registrations;
};

Registry& Registrations() {
    static auto* registry = new Registry;  // never destroyed: link threads outlive main
    return *registry;
}

}  // namespace

// Empties the registry under its lock. Then, outside that lock, it turns each registration off and
// waits for any callback that registration is running. On the link thread the wait is skipped,
// because that thread may be the one holding calling and would wait on itself.
void ResetRegistrations() {
    std::vector<std::shared_ptr<Registration>> old;
    {
        std::lock_guard<std::mutex> guard(Registrations().lock);
        old.swap(Registrations().registrations);
    }
    for (auto& r : old) {
        r->active.store(false);
        auto dev = r->device.lock();
        if (dev && !dev->link->OnLinkThread()) std::lock_guard<std::mutex> wait(r->calling);
    }
}

namespace {

// Runs on the device's link thread. The receivers and the value record are
// kept from one arrival to the next, so an arrival allocates nothing once
// they have grown to size.
void Deliver(const std::shared_ptr<VirtualDevice>& dev, USHORT characteristic, USHORT valueHandle,
             const std::uint8_t* value, std::size_t size) {
    thread_local std::vector<std::shared_ptr<Registration>> receivers;
    thread_local std::vector<unsigned char> record;
    receivers.clear();
    {
        std::lock_guard<std::mutex> guard(Registrations().lock);
        for (const auto& r : Registrations().registrations) {
            // The same device, told without taking a hold on it.
            if (r->device.owner_before(dev) || dev.owner_before(r->device) || !r->active.load()) continue;
            if (std::find(r->characteristics.begin(), r->characteristics.end(), characteristic) !=
                r->characteristics.end())
                receivers.push_back(r);
        }
    }
    // Callbacks run after the registry lock is released, so a callback may register or unregister,
    // both of which take that lock.
    if (receivers.empty()) return;
    // At least one data byte is allocated, so an empty value still has a whole record. For
    // example, size 0 gives the offset of Data plus 1 bytes, with DataSize 0.
    record.resize(offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + std::max<std::size_t>(size, 1));
    auto* cv = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(record.data());
    cv->DataSize = static_cast<ULONG>(size);
    if (size) std::memcpy(cv->Data, value, size);
    // Every receiver gets the same record. A handle listed twice in one registration still yields
    // one call per arrival, since find matches it once.
    for (const auto& r : receivers) {
        std::lock_guard<std::mutex> calling(r->calling);
        if (!r->active.load()) continue;
        BLUETOOTH_GATT_VALUE_CHANGED_EVENT event{};
        event.ChangedAttributeHandle = valueHandle;
        event.CharacteristicValueDataSize = size;
        event.CharacteristicValue = cv;
        r->callback(CharacteristicValueChangedEvent, &event, r->context);
    }
    receivers.clear();  // no registration is held past its arrival
}

}  // namespace

// Returns false and sends nothing in three cases: the characteristic is unknown, no subscription
// has been written to its client configuration descriptor, or the device is not reachable. The
// event names the value handle, so in the standard layout characteristic 2 arrives as handle 3.
bool Notify(const std::shared_ptr<VirtualDevice>& device, USHORT characteristic, const std::uint8_t* value,
            std::size_t size) {
    USHORT valueHandle = 0;
    {
        std::lock_guard<std::mutex> guard(World().lock);
        auto* c = device->FindCharacteristic(characteristic);
        if (!c || !c->notifying || !device->Reachable()) return false;
        valueHandle = c->record.CharacteristicValueHandle;
    }
    // Sent: a value the link loses is the link's, counted there.
    device->link->Post(device, Deliver, characteristic, valueHandle, value, size);
    return true;
}

bool Notify(const std::shared_ptr<VirtualDevice>& device, USHORT characteristic, Bytes value) {
    return Notify(device, characteristic, value.data(), value.size());
}

}  // namespace host

namespace host {

// Each listed characteristic must exist within the handle's scope, which is one service for a
// service interface. The first missing one fails the call, and nothing is registered. The
// registration joins the registry before its handle is returned, so notifications can reach it as
// soon as it is listed.
HRESULT SimulatedDeviceWorld::BluetoothGATTRegisterEvent(HANDLE service, BTH_LE_GATT_EVENT_TYPE eventType,
                                                         PVOID eventParameterIn,
                                                         PFNBLUETOOTH_GATT_EVENT_CALLBACK callback,
                                                         PVOID callbackContext,
                                                         BLUETOOTH_GATT_EVENT_HANDLE* eventHandle, ULONG /*flags*/) {
    auto* in = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION*>(eventParameterIn);
    if (eventType != CharacteristicValueChangedEvent || !in || in->NumCharacteristics == 0 || !callback || !eventHandle)
        return E_INVALIDARG;
    std::shared_ptr<host::VirtualDevice> dev;
    int only = -1;
    if (HRESULT hr = host::ResolveInterface(service, dev, only); FAILED(hr)) return hr;
    auto reg = std::make_shared<host::Registration>();
    {
        std::lock_guard<std::mutex> guard(host::World().lock);
        for (USHORT i = 0; i < in->NumCharacteristics; ++i) {
            USHORT handle = in->Characteristics[i].AttributeHandle;
            if (!host::FindCharacteristicIn(*dev, only, handle)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            reg->characteristics.push_back(handle);
        }
    }
    reg->device = dev;
    reg->callback = callback;
    reg->context = callbackContext;
    {
        std::lock_guard<std::mutex> guard(host::Registrations().lock);
        host::Registrations().registrations.push_back(reg);
    }
    *eventHandle = host::AddHandle(reg);
    return S_OK;
}

// The handle is removed first, so a second unregister of the same handle gets
// ERROR_INVALID_HANDLE.
HRESULT SimulatedDeviceWorld::BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE eventHandle, ULONG /*flags*/) {
    auto reg = host::FindHandleAs<host::Registration>(eventHandle);
    if (!reg) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    host::RemoveHandle(eventHandle);
    reg->active.store(false);
    {
        std::lock_guard<std::mutex> guard(host::Registrations().lock);
        auto& all = host::Registrations().registrations;
        all.erase(std::remove(all.begin(), all.end(), reg), all.end());
    }
    // As on Windows, no callback of it runs once this returns; a callback that
    // cancels its own registration must not wait for itself.
    auto dev = reg->device.lock();
    if (dev && !dev->link->OnLinkThread()) std::lock_guard<std::mutex> wait(reg->calling);
    return S_OK;
}

}  // namespace host
