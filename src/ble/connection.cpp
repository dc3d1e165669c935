// Connection: the GATT layout of an enumerated device, and its service handles.
#include <algorithm>
#include <array>
#include <cstddef>

#include "ble/device_manager.h"
#include "ble/hardware_id_tail.h"
#include "ble/uuids.h"
#include "platform/debug_output.h"
#include "platform/device_setup.h"
#include "platform/last_error.h"
#include "platform/owned.h"
#include "platform/text.h"

namespace kestrane {
namespace {

// Finds a device's GATT layout and opens its service interfaces. ConnectDevice asks for up to 10
// services, stores each one whose short UUID it recognises in the record, and then runs the fixed
// ServiceQueries table. Each query asks for the characteristics of one stored service and copies
// those whose short UUID matches a row into the record field that row points at. A record with at
// least one recognised service is appended to ConnectedDevices, even if some characteristic
// queries failed. OpenBleService walks the present interfaces of one service class and opens the
// first one whose path ends in the same three characters as the device's first hardware ID.
struct CharacteristicRow {
    std::uint16_t Value;
    const wchar_t* Found;
    BTH_LE_GATT_CHARACTERISTIC BleDevice::*Field;
};

// Capacity is how many characteristics one query may return; every entry (9, 3, 5, 3) fits the
// 9-slot array in ConnectDevice.
struct ServiceQuery {
    BTH_LE_GATT_SERVICE BleDevice::*Service;
    USHORT Capacity;
    std::vector<CharacteristicRow> Rows;
};

// The four characteristic queries, always all four, in this order.
const std::vector<ServiceQuery>& ServiceQueries() {
    // The table is built on first use and never deleted, so it is never destroyed at exit.
    static const auto* queries = new std::vector<ServiceQuery>{
        {&BleDevice::KestraneGattService, 9,
         {{0x0205, L"found pose6D\n", &BleDevice::Pose6DChar},
          {0x0207, L"found button\n", &BleDevice::ButtonChar},
          {0x0208, L"found gesture\n", &BleDevice::GestureChar},
          {0x0206, L"found point2d\n", &BleDevice::Point2DChar}}},
        {&BleDevice::ControlService, 3, {{0x0402, L"found ncontrolchar\n", &BleDevice::NControlChar}}},
        {&BleDevice::OtaService, 5,
         {{0x0102, L"found ota control\n", &BleDevice::OtaControlChar},
          {0x0103, L"found ota data\n", &BleDevice::OtaDataChar},
          {0x0109, L"found ota status\n", &BleDevice::OtaStatusChar},
          {0x0107, L"found ota info\n", &BleDevice::OtaInfoChar}}},
        {&BleDevice::BatteryService, 3, {{0x2A19, L"found battery\n", &BleDevice::BatteryLevelChar}}},
    };
    return *queries;
}

void Log(const std::wstring& line) { platform::OutputDebugStringW(line.c_str()); }

}  // namespace

void DeviceManager::ConnectDevice(std::uint32_t index) {
    if (index >= EnumeratedDevices.size()) return;
    BleDevice& r = *EnumeratedDevices[index];
    // A record that AssociateInterfaces gave no handle cannot be queried and is not connected.
    if (r.DeviceHandle == nullptr) return;

    // The platform may report more services than fit in the array; the loop below clamps to 10.
    std::array<BTH_LE_GATT_SERVICE, 10> services{};
    USHORT count = 0;
    if (platform::BluetoothGATTGetServices(r.DeviceHandle, 10, services.data(), &count, BLUETOOTH_GATT_FLAG_NONE) != S_OK) {
        platform::OutputDebugStringW(L"FAILURE\n");
        return;
    }
    platform::OutputDebugStringW(L"Success\n");
    bool recognised = false;
    for (std::size_t i = 0; i < std::min<std::size_t>(count, services.size()); ++i) {
        // Unrecognised UUIDs reach continue and skip the recognised flag. If a short UUID appears
        // twice, the later service overwrites the earlier one.
        switch (ShortUuidValue(services[i].ServiceUuid)) {
            case 0x0002:
                platform::OutputDebugStringW(L"found kestrane\n");
                r.KestraneGattService = services[i];
                break;
            case 0x0004: r.ControlService = services[i]; break;
            case 0x0001: r.OtaService = services[i]; break;
            case 0x180F: r.BatteryService = services[i]; break;
            default: continue;
        }
        recognised = true;
    }
    // A device with none of the four services is neither queried further nor connected.
    if (!recognised) return;

    // One array serves all four queries. Slots past got may still hold entries from an earlier
    // query, but the loop reads only up to got.
    std::array<BTH_LE_GATT_CHARACTERISTIC, 9> found{};
    for (const ServiceQuery& query : ServiceQueries()) {
        USHORT got = 0;
        // The query always uses the service field, even if no service was stored in it. A failure
        // here skips only this service; fields set by earlier queries stay.
        if (platform::BluetoothGATTGetCharacteristics(r.DeviceHandle, &(r.*query.Service), query.Capacity, found.data(),
                                                      &got, BLUETOOTH_GATT_FLAG_NONE) != S_OK) {
            platform::OutputDebugStringW(L"FAILURE CHAR\n");
            continue;
        }
        platform::OutputDebugStringW(L"Success\n");
        // got may exceed the capacity asked for, so the loop reads no more than Capacity entries.
        for (std::size_t i = 0; i < std::min<std::size_t>(got, query.Capacity); ++i) {
            std::uint16_t value = ShortUuidValue(found[i].CharacteristicUuid);
            // The first matching row wins; a characteristic whose UUID matches no row is ignored.
            for (const CharacteristicRow& row : query.Rows) {
                if (row.Value != value) continue;
                platform::OutputDebugStringW(row.Found);
                r.*row.Field = found[i];
                break;
            }
        }
    }
    // Nothing here checks whether the record is already in ConnectedDevices.
    ConnectedDevices.push_back(&r);
}

HANDLE OpenBleService(const GUID& serviceUuid, const std::wstring& hardwareId) {
    HDEVINFO handle = platform::SetupDiGetClassDevsW(&serviceUuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (handle == INVALID_HANDLE_VALUE) {
        platform::OutputDebugStringW(L"OpenBleServiceSetupDiGetClassDevs failed");
        return INVALID_HANDLE_VALUE;
    }
    // DeviceInfoSet owns the set, so it is released on every return path below.
    platform::DeviceInfoSet set(handle);
    // Only the first text of the multi-string ID is used for matching.
    std::string narrowId = platform::Narrow(hardwareId.substr(0, hardwareId.find(L'\0')));

    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        if (!platform::SetupDiEnumDeviceInterfaces(handle, nullptr, &serviceUuid, index, &itf)) {
            DWORD error = platform::GetLastError();
            // ERROR_NO_MORE_ITEMS means every interface was tried and none matched.
            if (error == ERROR_NO_MORE_ITEMS)
                platform::OutputDebugStringW(L"OpenBleService device not found\n");
            else
                Log(L"OpenBleService:ERROR SetupDiEnumDeviceInterfaces failed:" + std::to_wstring(static_cast<std::int32_t>(error)) + L"\n");
            return INVALID_HANDLE_VALUE;
        }
        DWORD required = 0;
        // This sizing call passes no buffer. It is expected to fail with ERROR_INSUFFICIENT_BUFFER
        // and report the size; any other error ends the search.
        platform::SetupDiGetDeviceInterfaceDetailW(handle, &itf, nullptr, 0, &required, nullptr);
        if (DWORD error = platform::GetLastError(); error != ERROR_INSUFFICIENT_BUFFER) {
            Log(L"OpenBleService:ERROR SetupDiGetDeviceInterfaceDetail failed " + std::to_wstring(static_cast<std::int32_t>(error)) + L"\n");
            return INVALID_HANDLE_VALUE;
        }
        // Two spare bytes, and a floor at the struct size, so the cbSize write fits. For example,
        // required 10 gives max(12, sizeof the struct).
        std::size_t bytes = std::max<std::size_t>(std::size_t{required} + 2, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
        platform::HeapBuffer buffer(bytes);
        if (!buffer) {
            Log(L"OpenBleService:ERROR Couldn't allocate " + std::to_wstring(static_cast<std::int32_t>(required + 2)) +
                L" bytes for device interface details.\n");
            return INVALID_HANDLE_VALUE;
        }
        auto* detail = buffer.As<SP_DEVICE_INTERFACE_DETAIL_DATA_W>();
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!platform::SetupDiGetDeviceInterfaceDetailW(handle, &itf, detail, static_cast<DWORD>(bytes), nullptr, nullptr)) {
            platform::OutputDebugStringW(L"OpenBleService :ERROR SetupDiGetDeviceInterfaceDetail\n");
            return INVALID_HANDLE_VALUE;
        }
        // capacity counts the WCHARs after DevicePath, so UpToNul stays inside the buffer even
        // without a NUL.
        std::size_t capacity = (bytes - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
        std::wstring path(platform::UpToNul(std::wstring_view(detail->DevicePath, capacity)));
        // The ASCII-upper-cased path is the one opened and logged. Matching uses a lower-cased
        // narrow copy, while the hardware ID side keeps its case.
        for (wchar_t& c : path)
            if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        std::string lowered = platform::Narrow(path);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!MatchesHardwareIdTail(narrowId, lowered, TailVariant::ServicePath)) continue;

        Log(L"OpenBleService Opening interface:" + path + L"\n");
        // Opens the first matching interface. If the open fails, its INVALID_HANDLE_VALUE is
        // returned and later interfaces are not tried.
        HANDLE service = platform::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (service == INVALID_HANDLE_VALUE)
            Log(L"OpenBleService (hService == INVALID_HANDLE_VALUE) GetLastError() = " +
                std::to_wstring(static_cast<std::int32_t>(platform::GetLastError())) + L"\n");
        return service;
    }
}

}  // namespace kestrane
