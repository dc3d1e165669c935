/*
 * Constructors and two lookups over ConnectedDevices. ConnectedRecord finds a record by its
 * Serial. FindConnectedDevice widens the cut-down name and returns the index of the last record
 * with that name. Neither lookup takes DevicesLock itself.
 */
#include "ble/device_manager.h"

#include "net/endpoints.h"
#include "platform/text.h"

namespace kestrane {

DeviceManager::DeviceManager() {
    StartSubscriberListener();
    CreateDataOut();
}

DeviceManager::DeviceManager(WithoutEndpoints) {}

BleDevice* DeviceManager::ConnectedRecord(std::uint64_t serial) const {
    for (BleDevice* record : ConnectedDevices)
        if (record->Serial == serial) return record;
    return nullptr;
}

std::int32_t DeviceManager::FindConnectedDevice(const std::string& name) const {
    std::string_view selector = name;
    if (auto cut = selector.find('\xCC'); cut != std::string_view::npos) selector = selector.substr(0, cut);
    std::wstring wanted = platform::Widen(platform::UpToNul(selector));
    std::int32_t found = -1;
    for (std::size_t i = 0; i < ConnectedDevices.size(); ++i)
        if (ConnectedDevices[i]->Name == wanted) found = static_cast<std::int32_t>(i);
    return found;
}

}  // namespace kestrane
