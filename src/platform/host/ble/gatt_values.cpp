// Characteristic reads and writes of the simulated devices.
#include <cstddef>
#include <cstring>

#include "platform/gatt.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/host/ble/gatt_access.h"

namespace host {

// Follows the two-call size protocol. sizeRequired counts the header up to Data plus the value's
// bytes, so a 2-byte value needs offsetof(Data) + 2. A smaller valueDataSize or a null value gives
// ERROR_MORE_DATA, with the size still reported. Readability is checked first, so an unreadable
// characteristic reports no size.
HRESULT SimulatedDeviceWorld::BluetoothGATTGetCharacteristicValue(HANDLE device,
                                                                  BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                                                  ULONG valueDataSize,
                                                                  BTH_LE_GATT_CHARACTERISTIC_VALUE* value,
                                                                  USHORT* sizeRequired, ULONG /*flags*/) {
    if (!characteristic) return E_INVALIDARG;
    std::shared_ptr<host::VirtualDevice> dev;
    int only = -1;
    if (HRESULT hr = host::ResolveInterface(device, dev, only); FAILED(hr)) return hr;
    std::lock_guard<std::mutex> guard(host::World().lock);
    auto* c = host::FindCharacteristicIn(*dev, only, characteristic->AttributeHandle);
    if (!c) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    if (!c->record.IsReadable) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    std::size_t needed = offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + c->value.size();
    if (sizeRequired) *sizeRequired = static_cast<USHORT>(needed);
    if (!value || valueDataSize < needed) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
    value->DataSize = static_cast<ULONG>(c->value.size());
    if (!c->value.empty()) std::memcpy(value->Data, c->value.data(), c->value.size());
    return S_OK;
}

// The bytes are copied before the lock is taken. Every accepted write is logged in writes. The
// stored value changes only when the characteristic is readable, so a later read returns the last
// write.
HRESULT SimulatedDeviceWorld::BluetoothGATTSetCharacteristicValue(
    HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic, BTH_LE_GATT_CHARACTERISTIC_VALUE* value,
    BTH_LE_GATT_RELIABLE_WRITE_CONTEXT /*reliableWriteContext*/, ULONG /*flags*/) {
    if (!characteristic || !value) return E_INVALIDARG;
    std::shared_ptr<host::VirtualDevice> dev;
    int only = -1;
    if (HRESULT hr = host::ResolveInterface(device, dev, only); FAILED(hr)) return hr;
    host::Bytes written(value->Data, value->Data + value->DataSize);
    USHORT writtenTo = characteristic->AttributeHandle;
    {
        std::lock_guard<std::mutex> guard(host::World().lock);
        auto* c = host::FindCharacteristicIn(*dev, only, characteristic->AttributeHandle);
        if (!c) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        if (!c->record.IsWritable && !c->record.IsWritableWithoutResponse)
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        c->writes.push_back(written);
        if (c->record.IsReadable) c->value = written;
    }
    // The device hears of the write only after the world lock has been released.
    host::DeviceReceivedWrite(dev, writtenTo, written);
    return S_OK;
}

}  // namespace host
