#include "controller/device_table.h"

#include <algorithm>

#include "net/framed_stream.h"
#include "platform/text.h"

namespace kestrane {

void AnnounceDeviceTable(const DeviceManager& devices, bool rebuilt) {
    std::vector<framed::DeviceEntry> table;
    for (const BleDevice* record : devices.EnumeratedDevices) {
        framed::DeviceEntry entry;
        auto at = std::find(devices.ConnectedDevices.begin(), devices.ConnectedDevices.end(), record);
        entry.Connected = at != devices.ConnectedDevices.end();
        if (entry.Connected) entry.Index = static_cast<std::uint16_t>(at - devices.ConnectedDevices.begin());
        entry.Address = framed::AddressFromHardwareId(record->HardwareId);
        entry.Name = platform::ToUtf8(record->Name);
        table.push_back(std::move(entry));
    }
    framed::PublishDeviceTable(std::move(table), rebuilt);
}

}  // namespace kestrane
