// Discovery: the paired Bluetooth devices present, and their BLE interfaces.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "ble/device_manager.h"
#include "ble/hardware_id_tail.h"
#include "platform/debug_output.h"
#include "platform/device_setup.h"
#include "platform/last_error.h"
#include "platform/owned.h"
#include "platform/text.h"

namespace kestrane {
namespace {

// A registry property read by the two-call size protocol. When the reads
// fail, Text holds what the buffer held (nothing, or zeros).
struct DeviceProperty {
    // Lists present Bluetooth devices and links them to their BLE interfaces. EnumerateDevices
    // first lets go of unused records and clears EnumeratedDevices, then makes a record, with a
    // new Serial and Ordinal, for each device that reports a friendly name. Only if the listing
    // ended normally does AssociateInterfaces walk the BLE device interfaces. It gives each record
    // whose first hardware ID tail matches an interface path that path and a freshly opened
    // handle. ReadDeviceProperty uses the ask-for-size-then-read protocol. ConnectedDevices is not
    // cleared here, so connected records stay listed and are kept.
    DWORD RequiredSize = 0;
    std::wstring Text;
};

// The first call passes no buffer and only learns RequiredSize; the loop then allocates and reads
// again while the failure is ERROR_INSUFFICIENT_BUFFER.
DeviceProperty ReadDeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property) {
    DeviceProperty result;
    std::vector<BYTE> buffer;
    BOOL ok = platform::SetupDiGetDeviceRegistryPropertyW(set, &info, property, nullptr, nullptr, 0,
                                                          &result.RequiredSize);
    while (!ok && platform::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        // A size that does not grow would ask for the same buffer forever.
        if (!buffer.empty() && result.RequiredSize <= buffer.size()) break;
        buffer.assign(result.RequiredSize, 0);
        ok = platform::SetupDiGetDeviceRegistryPropertyW(set, &info, property, nullptr, buffer.data(),
                                                         static_cast<DWORD>(buffer.size()),
                                                         &result.RequiredSize);
        // A RequiredSize of 0 leaves the buffer empty; stopping here leaves Text empty.
        if (buffer.empty()) break;
    }
    // Text takes the whole buffer in WCHARs, so it keeps trailing and embedded NULs, which the
    // multi-string HardwareId needs. An odd last byte is dropped: 11 bytes give 5 characters.
    result.Text.resize(buffer.size() / sizeof(WCHAR));
    if (!result.Text.empty()) std::memcpy(result.Text.data(), buffer.data(), result.Text.size() * sizeof(WCHAR));
    return result;
}

}  // namespace

void DeviceManager::ReleaseUnusedRecords() {
    auto listed = [&](const BleDevice* record) {
        return std::find(EnumeratedDevices.begin(), EnumeratedDevices.end(), record) != EnumeratedDevices.end() ||
               std::find(ConnectedDevices.begin(), ConnectedDevices.end(), record) != ConnectedDevices.end();
    };
    // Any live event handle keeps the record, listed or not.
    auto registered = [](const BleDevice& r) {
        return r.Pose6DEventHandle || r.ButtonEventHandle || r.GestureEventHandle || r.Point2DEventHandle;
    };
    for (auto it = Records.begin(); it != Records.end();) {
        if (listed(it->get()) || registered(**it)) {
            ++it;
            continue;
        }
        // The handle is closed when this guard leaves scope, after its record has been erased.
        platform::UniqueHandle closed((*it)->DeviceHandle);
        it = Records.erase(it);
    }
}

void DeviceManager::EnumerateDevices() {
    // Runs before the clear, so records found only by the previous pass survive this call and are
    // let go on the next one if still unused.
    ReleaseUnusedRecords();
    EnumeratedDevices.clear();
    HDEVINFO handle = platform::SetupDiGetClassDevsW(&GUID_DEVCLASS_BLUETOOTH, nullptr, nullptr, DIGCF_PRESENT);
    if (handle == INVALID_HANDLE_VALUE) return;
    platform::DeviceInfoSet set(handle);

    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(SP_DEVINFO_DATA);
    std::uint16_t made = 0;
    for (DWORD member = 0; platform::SetupDiEnumDeviceInfo(handle, member, &info); ++member) {
        DeviceProperty name = ReadDeviceProperty(handle, info, SPDRP_FRIENDLYNAME);
        DeviceProperty hardwareId = ReadDeviceProperty(handle, info, SPDRP_HARDWAREID);
        // Devices without a friendly name get no record. Ordinal counts only the records made in
        // this pass, while Serial keeps rising across passes.
        if (name.RequiredSize == 0) continue;
        auto record = std::make_unique<BleDevice>();
        record->Name = std::wstring(platform::UpToNul(std::wstring_view(name.Text)));
        record->HardwareId = std::move(hardwareId.Text);
        record->Ordinal = made++;
        record->Serial = NextSerial++;
        EnumeratedDevices.push_back(record.get());
        Records.push_back(std::move(record));
        platform::OutputDebugStringW(platform::PeerText(EnumeratedDevices.back()->Name).c_str());
        platform::OutputDebugStringW(L"\n");
    }
    // Read before reset, so it is the error that stopped the listing.
    DWORD stoppedBy = platform::GetLastError();
    set.reset();
    // Any other error skips association, so the new records have no handle and ConnectDevice skips
    // them.
    if (stoppedBy == ERROR_SUCCESS || stoppedBy == ERROR_NO_MORE_ITEMS) AssociateInterfaces();
}

void DeviceManager::AssociateInterfaces() {
    HDEVINFO handle = platform::SetupDiGetClassDevsW(&GUID_DEVCLASS_BLUETOOTH, nullptr, nullptr,
                                                     DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
    if (handle == INVALID_HANDLE_VALUE) {
        platform::OutputDebugStringW(L"INVALID HANDLE VALUE DEVS\n");
        return;
    }
    platform::DeviceInfoSet set(handle);
    std::wstring line = L"Device info set handle for all devices attached to system: 0x" +
                        platform::Hex(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle))) + L"\n";
    platform::OutputDebugStringW(line.c_str());

    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        // Every failure, including the normal end of the list, logs "ERROR" and stops the walk.
        if (!platform::SetupDiEnumDeviceInterfaces(handle, nullptr, &GUID_BLUETOOTHLE_DEVICE_INTERFACE, index, &itf)) {
            platform::OutputDebugStringW(L"ERROR\n");
            break;
        }
        DWORD required = 0;
        platform::SetupDiGetDeviceInterfaceDetailW(handle, &itf, nullptr, 0, &required, nullptr);
        if (platform::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            platform::OutputDebugStringW(L"failed to get buffer length\n");
            break;
        }
        // Never smaller than the record itself: its size field is written below.
        platform::HeapBuffer buffer(std::max<std::size_t>(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)));
        if (!buffer) {
            platform::OutputDebugStringW(L"failed to allocate\n");
            break;
        }
        auto* detail = buffer.As<SP_DEVICE_INTERFACE_DETAIL_DATA_W>();
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        // A failed detail read skips just this interface.
        if (!platform::SetupDiGetDeviceInterfaceDetailW(handle, &itf, detail, static_cast<DWORD>(buffer.size()),
                                                        nullptr, nullptr))
            continue;
        std::size_t capacity = (buffer.size() - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
        std::wstring path(platform::UpToNul(std::wstring_view(detail->DevicePath, capacity)));
        std::string narrowPath = platform::Narrow(path);

        // Every record with a matching tail gets this path and its own newly opened handle.
        for (BleDevice* record : EnumeratedDevices) {
            if (!MatchesHardwareIdTail(platform::Narrow(record->FirstHardwareId()), narrowPath, TailVariant::DevicePath))
                continue;
            record->InterfacePath = path;
            platform::OutputDebugStringW(L"ASSOCIATED");
            // A record matched by an earlier interface gives up that handle.
            platform::UniqueHandle earlier(record->DeviceHandle);
            // Share mode 0 asks for exclusive access to the interface.
            record->DeviceHandle = platform::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
    }
}

}  // namespace kestrane
