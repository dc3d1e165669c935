/*
 * Follows whether the service's BLE devices are connected and reports each change to the framed
 * stream. AnnounceDeviceTable gives the single watcher a fresh snapshot through Track, which
 * publishes the table and bumps a generation number. A detached thread calls Poll each Period.
 * Observe copies the followed devices under the lock, then queries the Configuration Manager
 * without it. Report applies the result under the lock only when no newer table arrived meanwhile,
 * sending Disconnected or Reconnected for followed devices and Connected or Disconnected for
 * newcomers, which are present BLE interfaces absent from the table.
 */
#include "controller/device_table.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cwctype>

#include "net/threads.h"
#include "platform/device_nodes.h"
#include "platform/device_setup.h"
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
    // The first call passes no buffer, so the only answer worth going on with is CR_BUFFER_SMALL
    // with the byte count; anything under one WCHAR cannot hold an ID.
    if (result != CR_BUFFER_SMALL || size < sizeof(WCHAR)) return {};
    std::vector<BYTE> buffer(size);
    result = platform::CM_Get_Device_Interface_PropertyW(interfacePath.c_str(), &DEVPKEY_Device_InstanceId, &type,
                                                         buffer.data(), &size, 0);
    if (result != CR_SUCCESS || type != DEVPROP_TYPE_STRING) return {};
    // size is in bytes: 40 bytes give 20 wide characters, and the cut at the first NUL drops the
    // terminator.
    std::wstring id(size / sizeof(WCHAR), L'\0');
    std::memcpy(id.data(), buffer.data(), id.size() * sizeof(WCHAR));
    return id.substr(0, id.find(L'\0'));
}

// Whether the device's node is present with its link up. Any failure, the
// node going away between the two calls included, counts as down.
bool LinkUp(std::wstring instanceId) {
    DEVINST node = 0;
    // The ID is taken by copy because data() has to give the call a writable pointer.
    if (platform::CM_Locate_DevNodeW(&node, instanceId.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) return false;
    ULONG status = 0, problem = 0;
    if (platform::CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) return false;
    // A node that is present but flagged disconnected counts as down.
    return (status & DN_DEVICE_DISCONNECTED) == 0;
}

// The present BLE device interfaces; nothing when they cannot be listed.
std::optional<std::vector<std::wstring>> PresentInterfaces() {
    GUID interfaceClass = GUID_BLUETOOTHLE_DEVICE_INTERFACE;
    for (int attempt = 0; attempt < 3; ++attempt) {  // the list may grow between the two calls
        ULONG length = 0;
        if (platform::CM_Get_Device_Interface_List_SizeW(&length, &interfaceClass, nullptr,
                                                         CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
            return std::nullopt;
        // At least one element, so data() points somewhere even when length is 0; length counts
        // WCHARs.
        std::vector<WCHAR> buffer(std::max<ULONG>(length, 1), L'\0');
        CONFIGRET result = platform::CM_Get_Device_Interface_ListW(&interfaceClass, nullptr, buffer.data(), length,
                                                                   CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        // Interfaces that arrived between the calls make the buffer too small, so the size is
        // asked for again; after three such tries the list counts as unlistable.
        if (result == CR_BUFFER_SMALL) continue;
        if (result != CR_SUCCESS) return std::nullopt;
        std::vector<std::wstring> paths;
        // The buffer holds NUL-terminated paths with an empty one at the end: "a\0bc\0\0" gives
        // "a" and "bc".
        for (std::size_t at = 0; at < buffer.size() && buffer[at] != L'\0';) {
            std::wstring path(buffer.data() + at);
            at += path.size() + 1;
            paths.push_back(std::move(path));
        }
        return paths;
    }
    return std::nullopt;
}

// Both the known paths and the present ones are lowered, so they compare without regard to case.
std::wstring Lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// The friendly name of a device node, UTF-8; empty when it has none.
std::string NameOf(const std::wstring& instanceId) {
    // Copied for the same reason as in LinkUp: CM_Locate_DevNodeW needs a writable pointer.
    std::wstring id = instanceId;
    DEVINST node = 0;
    if (platform::CM_Locate_DevNodeW(&node, id.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) return {};
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    if (platform::CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_FriendlyName, &type, nullptr, &size, 0) !=
            CR_BUFFER_SMALL ||
        size < sizeof(WCHAR))
        return {};
    std::vector<BYTE> buffer(size);
    if (platform::CM_Get_DevNode_PropertyW(node, &DEVPKEY_Device_FriendlyName, &type, buffer.data(), &size, 0) !=
            CR_SUCCESS ||
        type != DEVPROP_TYPE_STRING)
        return {};
    std::wstring name(size / sizeof(WCHAR), L'\0');
    std::memcpy(name.data(), buffer.data(), name.size() * sizeof(WCHAR));
    return platform::ToUtf8(name.substr(0, name.find(L'\0')));
}

// The service's one watcher: made once, never destroyed (its thread runs
// until the process ends).
DeviceWatcher& ServiceWatcher() {
    // Every link change it finds goes to framed::PublishLinkChange.
    static auto* watcher = new DeviceWatcher(framed::PublishLinkChange);
    return *watcher;
}

}  // namespace

void DeviceWatcher::Track(const DeviceManager& devices, const std::function<void(const Table&)>& publish) {
    Table table;
    std::vector<Followed> followed;
    std::vector<std::wstring> known;
    for (const BleDevice* record : devices.EnumeratedDevices) {
        framed::DeviceEntry entry;
        auto at = std::find(devices.ConnectedDevices.begin(), devices.ConnectedDevices.end(), record);
        entry.Connected = at != devices.ConnectedDevices.end();
        // The position in the connected list, the same index the commands use.
        if (entry.Connected) entry.Index = static_cast<std::uint16_t>(at - devices.ConnectedDevices.begin());
        entry.Address = framed::AddressFromHardwareId(record->HardwareId);
        entry.Name = platform::ToUtf8(record->Name);
        // Only connected devices with a path are followed, but every device with a path is known,
        // so a disconnected one is never mistaken for a newcomer.
        if (entry.Connected && !record->InterfacePath.empty()) followed.push_back({entry, record->InterfacePath, {}});
        if (!record->InterfacePath.empty()) known.push_back(Lower(record->InterfacePath));
        table.push_back(std::move(entry));
    }
    std::lock_guard<std::mutex> guard(lock_);
    // A device followed before keeps the instance ID learnt for it.
    for (auto& f : followed)
        for (const auto& old : followed_)
            if (old.InterfacePath == f.InterfacePath) f.InstanceId = old.InstanceId;
    followed_ = std::move(followed);
    known_ = std::move(known);
    newcomers_.clear();  // the new table lists them, or they are gone
    // A walk begun against the old lists would index the wrong devices: the new generation makes
    // Report drop it.
    ++generation_;
    // Publishing while lock_ is held keeps a table from interleaving with Report's events.
    if (publish) publish(table);
}

DeviceWatcher::Walk DeviceWatcher::Observe() {
    Walk walk;
    std::vector<std::wstring> known;
    {
        std::lock_guard<std::mutex> guard(lock_);
        walk.Seen = followed_;
        walk.Generation = generation_;
        known = known_;
    }
    for (auto& f : walk.Seen) {
        // An ID learnt here reaches followed_ only through Report, so until then it is looked up
        // again on each walk.
        if (f.InstanceId.empty()) f.InstanceId = InstanceIdOf(f.InterfacePath);
        f.Entry.Connected = !f.InstanceId.empty() && LinkUp(f.InstanceId);
    }
    auto present = PresentInterfaces();
    // Newcomers left unset tells Report to keep its newcomer list as it was.
    if (!present) return walk;
    walk.Newcomers.emplace();
    for (const auto& path : *present) {
        if (std::find(known.begin(), known.end(), Lower(path)) != known.end()) continue;
        Followed n;
        n.InterfacePath = path;
        n.InstanceId = InstanceIdOf(path);
        if (n.InstanceId.empty() || !LinkUp(n.InstanceId)) continue;
        n.Entry.Connected = true;
        // A newcomer has no record, so its address comes from its instance ID.
        n.Entry.Address = framed::AddressFromHardwareId(n.InstanceId);
        n.Entry.Name = NameOf(n.InstanceId);
        walk.Newcomers->push_back(std::move(n));
    }
    return walk;
}

void DeviceWatcher::Report(const Walk& walk) {
    std::lock_guard<std::mutex> guard(lock_);
    if (walk.Generation != generation_) return;  // a newer table came during the walk
    for (std::size_t i = 0; i < walk.Seen.size(); ++i) {
        // An unchanged generation means followed_ has the same order and size as the copy, so i
        // names the same device.
        Followed& f = followed_[i];
        if (f.InstanceId.empty()) f.InstanceId = walk.Seen[i].InstanceId;
        bool up = walk.Seen[i].Entry.Connected;
        if (f.Entry.Connected == up) continue;
        f.Entry.Connected = up;
        // Only changes are sent: a device marked connected by Track stays silent until it drops.
        sink_(up ? framed::Reconnected : framed::Disconnected, f.Entry);
    }
    if (!walk.Newcomers) return;
    auto among = [](const std::vector<Followed>& list, const Followed& one) {
        return std::any_of(list.begin(), list.end(), [&](const Followed& f) { return f.InterfacePath == one.InterfacePath; });
    };
    // A newcomer from the last walk that is absent from this one has gone.
    for (auto& gone : newcomers_) {
        if (among(*walk.Newcomers, gone)) continue;
        gone.Entry.Connected = false;
        sink_(framed::Disconnected, gone.Entry);
    }
    for (const auto& come : *walk.Newcomers)
        if (!among(newcomers_, come)) sink_(framed::Connected, come.Entry);
    newcomers_ = *walk.Newcomers;
}

void DeviceWatcher::Poll() { Report(Observe()); }

void AnnounceDeviceTable(const DeviceManager& devices, bool rebuilt) {
    ServiceWatcher().Track(devices, [rebuilt](const DeviceWatcher::Table& table) {
        framed::PublishDeviceTable(table, rebuilt);
    });
}

void StartDeviceWatcher() {
    static std::once_flag started;
    // call_once makes repeated starts share one thread.
    std::call_once(started, [] {
        StartDetached([] {
            // Its own clock, not Sleep: a test's instant Sleep must not make
            // it spin.
            std::mutex idle;
            std::condition_variable never;
            std::unique_lock<std::mutex> guard(idle);
            for (;;) {
                ServiceWatcher().Poll();
                // Nothing notifies this condition, so each wait lasts a Period; a spurious wakeup
                // only shortens one round.
                never.wait_for(guard, DeviceWatcher::Period);
            }
        });
    });
}

}  // namespace kestrane
