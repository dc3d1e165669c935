// Single values to and from a connected device.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "ble/device_manager.h"
#include "ble/error_text.h"
#include "ble/uuids.h"
#include "platform/debug_output.h"
#include "platform/owned.h"
#include "platform/threads.h"

namespace kestrane {
namespace {

// Writes and reads single characteristic values on a connected device. WriteValue opens the
// service interface for the record's hardware ID, builds a variable-length
// BTH_LE_GATT_CHARACTERISTIC_VALUE in a byte vector and hands it to the platform, logging the
// outcome. ReadValue fills a fixed-size buffer and returns only its data bytes. The DeviceManager
// methods check the index against ConnectedDevices, then pass the service GUID and the
// characteristic stored in the record to these helpers. Each call opens its own service handle,
// which UniqueHandle closes on return.
bool WriteValue(const GUID& service, const BleDevice& r, BTH_LE_GATT_CHARACTERISTIC characteristic,
                const unsigned char* bytes, std::size_t length) {
    platform::UniqueHandle handle(OpenBleService(service, r.HardwareId));
    // The size is the header up to Data plus the payload, but never less than the whole struct, so
    // DataSize can always be written; with length 0 the buffer is exactly sizeof the struct.
    std::vector<unsigned char> buffer(
        std::max(offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + length, sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE)));
    auto* value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer.data());
    value->DataSize = static_cast<ULONG>(length);
    if (length) std::memcpy(value->Data, bytes, length);
    // An invalid handle goes to the platform too: its refusal is what gets logged.
    HRESULT hr = platform::BluetoothGATTSetCharacteristicValue(handle.valid() ? handle.get() : INVALID_HANDLE_VALUE,
                                                               &characteristic, value, 0, BLUETOOTH_GATT_FLAG_NONE);
    if (hr == S_OK) {
        platform::OutputDebugStringW(L"\nwrite success");
        return true;
    }
    std::wstring line = L"\nWriteFailed " + ErrorText(hr);
    platform::OutputDebugStringW(line.c_str());
    return false;
}

// The data bytes of a read, or none when the read failed.
std::vector<unsigned char> ReadValue(const GUID& service, const BleDevice& r, BTH_LE_GATT_CHARACTERISTIC characteristic,
                                     ULONG bufferSize) {
    platform::UniqueHandle handle(OpenBleService(service, r.HardwareId));
    std::vector<unsigned char> buffer(bufferSize, 0);
    auto* value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer.data());
    HRESULT hr = platform::BluetoothGATTGetCharacteristicValue(handle.valid() ? handle.get() : INVALID_HANDLE_VALUE,
                                                               &characteristic, bufferSize, value, nullptr,
                                                               BLUETOOTH_GATT_FLAG_NONE);
    // room is the number of data bytes the buffer can hold after the header; a DataSize larger
    // than that counts as a failed read, so the copy never runs past the buffer.
    std::size_t room = bufferSize - offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data);
    if (hr != S_OK || value->DataSize > room) return {};
    return std::vector<unsigned char>(value->Data, value->Data + value->DataSize);
}

}  // namespace

void DeviceManager::WriteControlCommand(std::uint32_t index, int command) {
    if (index >= ConnectedDevices.size()) return;
    const BleDevice& r = *ConnectedDevices[index];
    // Only the low byte is sent: command 0x10A writes {0x0A, 0x00}.
    const unsigned char bytes[2] = {static_cast<unsigned char>(command & 0xFF), 0x00};
    WriteValue(ControlServiceUuid, r, r.NControlChar, bytes, sizeof bytes);
}

bool DeviceManager::WriteCharacteristic(std::uint32_t index, BTH_LE_GATT_CHARACTERISTIC characteristic,
                                        const unsigned char* data, std::int32_t length) {
    if (index >= ConnectedDevices.size()) return false;
    // A negative length, or a non-zero length with no data, is refused before any service is
    // opened, and logged like a platform failure.
    if (length < 0 || (length > 0 && data == nullptr)) {
        std::wstring line = L"\nWriteFailed " + ErrorText(E_INVALIDARG);
        platform::OutputDebugStringW(line.c_str());
        return false;
    }
    return WriteValue(OtaServiceUuid, *ConnectedDevices[index], characteristic, data, static_cast<std::size_t>(length));
}

std::int32_t DeviceManager::ReadBatteryLevel(std::uint32_t index) {
    if (index >= ConnectedDevices.size()) return ReadFailed;
    // The read happens only after control command 10 has been written and 100 ms have passed.
    WriteControlCommand(index, 10);
    platform::Sleep(100);
    const BleDevice& r = *ConnectedDevices[index];
    auto data = ReadValue(BatteryServiceUuid, r, r.BatteryLevelChar, 40);
    // Only the first data byte is returned (0-255), so it can never equal ReadFailed.
    return data.empty() ? ReadFailed : data[0];
}

std::int32_t DeviceManager::ReadOtaInfo(std::uint32_t index) {
    if (index >= ConnectedDevices.size()) return ReadFailed;
    const BleDevice& r = *ConnectedDevices[index];
    auto data = ReadValue(OtaServiceUuid, r, r.OtaInfoChar, 104);
    // Bytes 6 and 7 form a little-endian value: 0x34, 0x12 gives 0x1234, which is 4660.
    return data.size() < 8 ? ReadFailed : data[6] + 256 * data[7];
}

}  // namespace kestrane
