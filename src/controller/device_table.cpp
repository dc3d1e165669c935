#include "controller/device_table.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "net/threads.h"
#include "platform/device_nodes.h"
#include "platform/text.h"

namespace kestrane {
namespace {

// The instance ID of the device publishing `interfacePath`; empty when the
// interface is not there.
std::wstring InstanceIdOf(const std::wstring& interfacePath) {
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    CONFIGRET result = platform::CM_Get_Device_Interface_PropertyW(interfacePath.c_str(), &DEVPKEY_Device_InstanceId,
                                                                   &type, nullptr, &size, 0);
    if (result != CR_BUFFER_SMALL || size < sizeof(WCHAR)) return {};
    std::vector<BYTE> buffer(size);
    result = platform::CM_Get_Device_Interface_PropertyW(interfacePath.c_str(), &DEVPKEY_Device_InstanceId, &type,
                                                         buffer.data(), &size, 0);
    if (result != CR_SUCCESS || type != DEVPROP_TYPE_STRING) return {};
    std::wstring id(size / sizeof(WCHAR), L'\0');
    std::memcpy(id.data(), buffer.data(), id.size() * sizeof(WCHAR));
    return id.substr(0, id.find(L'\0'));
}

// Whether the device's node is present with its link up. Any failure, the
// node going away between the two calls included, counts as down.
bool LinkUp(std::wstring instanceId) {
    DEVINST node = 0;
    if (platform::CM_Locate_DevNodeW(&node, instanceId.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) return false;
    ULONG status = 0, problem = 0;
    if (platform::CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) return false;
    return (status & DN_DEVICE_DISCONNECTED) == 0;
}

// The service's one watcher: made once, never destroyed (its thread runs
// until the process ends).
DeviceWatcher& ServiceWatcher() {
    static auto* watcher = new DeviceWatcher(framed::PublishLinkChange);
    return *watcher;
}

}  // namespace

void DeviceWatcher::Track(const DeviceManager& devices, const std::function<void(const Table&)>& publish) {
    Table table;
    std::vector<Followed> followed;
    for (const BleDevice* record : devices.EnumeratedDevices) {
        framed::DeviceEntry entry;
        auto at = std::find(devices.ConnectedDevices.begin(), devices.ConnectedDevices.end(), record);
        entry.Connected = at != devices.ConnectedDevices.end();
        if (entry.Connected) entry.Index = static_cast<std::uint16_t>(at - devices.ConnectedDevices.begin());
        entry.Address = framed::AddressFromHardwareId(record->HardwareId);
        entry.Name = platform::ToUtf8(record->Name);
        if (entry.Connected && !record->InterfacePath.empty()) followed.push_back({entry, record->InterfacePath, {}});
        table.push_back(std::move(entry));
    }
    std::lock_guard<std::mutex> guard(lock_);
    // A device followed before keeps the instance ID learnt for it.
    for (auto& f : followed)
        for (const auto& old : followed_)
            if (old.InterfacePath == f.InterfacePath) f.InstanceId = old.InstanceId;
    followed_ = std::move(followed);
    ++generation_;
    if (publish) publish(table);
}

DeviceWatcher::Walk DeviceWatcher::Observe() {
    Walk walk;
    {
        std::lock_guard<std::mutex> guard(lock_);
        walk.Seen = followed_;
        walk.Generation = generation_;
    }
    for (auto& f : walk.Seen) {
        if (f.InstanceId.empty()) f.InstanceId = InstanceIdOf(f.InterfacePath);
        f.Entry.Connected = !f.InstanceId.empty() && LinkUp(f.InstanceId);
    }
    return walk;
}

void DeviceWatcher::Report(const Walk& walk) {
    std::lock_guard<std::mutex> guard(lock_);
    if (walk.Generation != generation_) return;  // a newer table came during the walk
    for (std::size_t i = 0; i < walk.Seen.size(); ++i) {
        Followed& f = followed_[i];
        if (f.InstanceId.empty()) f.InstanceId = walk.Seen[i].InstanceId;
        bool up = walk.Seen[i].Entry.Connected;
        if (f.Entry.Connected == up) continue;
        f.Entry.Connected = up;
        sink_(up ? framed::Reconnected : framed::Disconnected, f.Entry);
    }
}

void DeviceWatcher::Poll() { Report(Observe()); }

void AnnounceDeviceTable(const DeviceManager& devices, bool rebuilt) {
    ServiceWatcher().Track(devices, [rebuilt](const DeviceWatcher::Table& table) {
        framed::PublishDeviceTable(table, rebuilt);
    });
}

void StartDeviceWatcher() {
    static std::once_flag started;
    std::call_once(started, [] {
        StartDetached([] {
            // Its own clock, not Sleep: a test's instant Sleep must not make
            // it spin.
            std::mutex idle;
            std::condition_variable never;
            std::unique_lock<std::mutex> guard(idle);
            for (;;) {
                ServiceWatcher().Poll();
                never.wait_for(guard, DeviceWatcher::Period);
            }
        });
    });
}

}  // namespace kestrane
