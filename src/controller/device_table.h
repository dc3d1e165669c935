// The device table the framed stream announces, made from the device lists,
// and the watcher that tells the stream when a device's link drops or comes
// back between two tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/device_manager.h"
#include "net/framed_stream.h"

namespace kestrane {

// Every enumerated device with its connected index, to the framed stream;
// `rebuilt` after a reconnect of every device. The caller holds the devices
// lock. The service's watcher then follows the connected devices.
void AnnounceDeviceTable(const DeviceManager& devices, bool rebuilt);

// Follows the links of the connected devices of the last table, and tells
// of a device the table does not list that appears (connected, no index)
// and goes again (disconnected), until a new table lists it. The platform
// tells a link's state only when asked (the device node's disconnected
// flag), so the watcher asks for every device once a period: a drop or a
// return is told within one period and the time the walk takes. A device
// that is no longer present counts as down.
//
// Guarding: `lock_` guards the followed devices, their last known states and
// the generation; the walk's platform calls are made without it. A new table
// (Track) starts a new generation, and a walk that began under an older one
// reports nothing, so no event about an old index follows a newer table.
// Events go to the sink under the lock, in the order the changes were seen.
class DeviceWatcher {
public:
    using Sink = std::function<void(framed::EventKind, const framed::DeviceEntry&)>;
    static constexpr std::chrono::milliseconds Period{250};

    explicit DeviceWatcher(Sink sink) : sink_(std::move(sink)) {}

    using Table = std::vector<framed::DeviceEntry>;

    // Follows the connected devices of the manager (the caller holds its
    // devices lock), all taken as up; `publish`, if given, receives the new
    // table under the watcher's lock, before any event about it.
    void Track(const DeviceManager& devices, const std::function<void(const Table&)>& publish = {});

    struct Followed {
        framed::DeviceEntry Entry;  // its Connected is the last state seen
        std::wstring InterfacePath;
        std::wstring InstanceId;  // learnt once
    };
    // What one walk saw: the followed devices with the states they had, and
    // the devices present with their links up that the table does not list
    // (none known when the list could not be read).
    struct Walk {
        std::uint64_t Generation = 0;
        std::vector<Followed> Seen;
        std::optional<std::vector<Followed>> Newcomers;
    };

    // One walk, then its report: Report(Observe()).
    void Poll();
    // Asks each followed device's link state; takes the lock only to copy.
    Walk Observe();
    // Reports what changed since the last report, unless a newer table came
    // since the walk began.
    void Report(const Walk& walk);

private:

    Sink sink_;
    std::mutex lock_;
    std::vector<Followed> followed_;  // guarded by lock_
    std::vector<std::wstring> known_;  // guarded by lock_: interface paths of the table's devices
    std::vector<Followed> newcomers_;  // guarded by lock_: told as connected
    std::uint64_t generation_ = 0;    // guarded by lock_
};

// Starts the service's watcher on a thread of its own (once); it follows the
// tables AnnounceDeviceTable publishes and tells the framed stream.
void StartDeviceWatcher();

}  // namespace kestrane
