/*
 * Connects to the service's framed stream, turns its messages into batches of samples and device
 * events, and hands every batch to each output. Run reconnects with a growing backoff, subscribes
 * again after each connection and unsubscribes once when stopped. Serve drives one connection: a
 * Tracker keeps the device table keyed by index and turns notifications into samples with
 * wall-clock times. A BatteryReader polls levels on its own thread and merges changed levels into
 * the next batch. Outputs get ServiceState on connect and on loss, Send per non-empty batch, and
 * Tick on every loop, including while waiting to reconnect.
 */
#include "bridge.h"

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <variant>

#include "names.h"

namespace kestrane::bridge {

namespace kc = kestrane::client;

// The segment comes from the name, or from the address when the name is empty. The warning is
// printed once per name, with the name cut to 80 characters in the log; all empty names share one
// key.
DeviceInfo Tracker::Info(const kc::Device& d) {
    DeviceInfo info{d.Index, d.Address, d.Connected, d.Name, ""};
    bool changed = false;
    info.segment = SafeSegment(d.Name.empty() ? d.Address : d.Name, &changed);
    if (changed && !warnedNames_[d.Name]) {
        warnedNames_[d.Name] = true;
        log_ << "kestrane-bridge: device name \"" << d.Name.substr(0, 80)
             << "\" is not a valid OSC address part or MQTT topic level; sent as \"" << info.segment << "\"\n";
    }
    return info;
}

// Keeps both clock bases for the wall-time conversion in Take and rebuilds the table from scratch.
// tableChanged is set even with no devices, so outputs receive the initial table.
void Tracker::Start(const kc::Hello& hello, Batch& batch) {
    clockBaseUs_ = hello.ClockBaseUs;
    wallBaseUs_ = hello.WallTimeUs;
    byIndex_.clear();
    for (const auto& d : hello.Devices) {
        if (d.Index == kc::NoIndex) continue;
        DeviceInfo info = Info(d);
        byIndex_[d.Index] = info;
        if (info.connected) batch.events.push_back({info, "connected", 0});
    }
    batch.tableChanged = true;
}

// Events are decided by address, not index, so a device that only moved index in the rebuild
// produces none. Example: old {3: A connected}, new {5: A connected} gives no events; old {3: A
// connected}, new {3: A not connected} gives one "disconnected" for A.
void Tracker::Replace(const std::vector<kc::Device>& devices, Batch& batch) {
    std::map<std::uint16_t, DeviceInfo> next;
    for (const auto& d : devices)
        if (d.Index != kc::NoIndex) next[d.Index] = Info(d);
    // What a receiver has not been told yet by the reconnect's own events.
    auto connectedBefore = [&](const std::string& address) {
        for (const auto& [i, old] : byIndex_)
            if (old.address == address && old.connected) return true;
        return false;
    };
    for (const auto& [i, old] : byIndex_) {
        bool still = false;
        for (const auto& [j, now] : next) still = still || (now.address == old.address && now.connected);
        if (old.connected && !still) batch.events.push_back({old, "disconnected", 0});
    }
    for (const auto& [i, now] : next)
        if (now.connected && !connectedBefore(now.address)) batch.events.push_back({now, "connected", 0});
    byIndex_ = std::move(next);
    batch.tableChanged = true;
}

void Tracker::Take(const kc::Message& message, Batch& batch) {
    if (const auto* n = std::get_if<kc::Notification>(&message)) {
        auto it = byIndex_.find(n->Index);
        // Notifications for indexes not in the table are counted and dropped.
        if (it == byIndex_.end()) {
            ++unknownIndex_;  // a registration of an earlier table
            return;
        }
        Sample s;
        s.device = it->second;
        s.characteristic = n->Characteristic;
        s.stream = StreamName(n->Characteristic);
        s.raw = n->Raw;
        s.sequence = n->Sequence;
        s.monotonicUs = n->TimestampUs;
        // Signed arithmetic, so timestamps before the clock base give earlier wall times. Example:
        // wall base 1,000,000, clock base 500, timestamp 700 gives 1,000,200.
        s.wallUs = wallBaseUs_ + (static_cast<std::int64_t>(n->TimestampUs) - static_cast<std::int64_t>(clockBaseUs_));
        // Only these four decoded kinds fill numbers; any other alternative leaves them empty,
        // which makes decoded false below.
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, kc::Pose6D>) {
                    s.numbers = {v.X, v.Y, v.Z, v.Yaw, v.Pitch, v.Roll};
                } else if constexpr (std::is_same_v<T, kc::Point2D>) {
                    s.numbers = {v.X, v.Y};
                } else if constexpr (std::is_same_v<T, kc::Button>) {
                    s.numbers = {v.State};
                } else if constexpr (std::is_same_v<T, kc::Gesture>) {
                    s.numbers = {v.Code};
                }
            },
            n->Decoded);
        s.decoded = !s.numbers.empty();
        batch.samples.push_back(std::move(s));
        return;
    }
    const auto* e = std::get_if<kc::DeviceEvent>(&message);
    if (!e) return;
    switch (e->Kind) {
        case kc::EventKind::Connected:
        case kc::EventKind::Reconnected:
        case kc::EventKind::Disconnected: {
            if (!e->About || e->Index == kc::NoIndex) return;  // not in the table: no frames either
            DeviceInfo info = Info(*e->About);
            info.index = e->Index;
            info.connected = e->Kind != kc::EventKind::Disconnected;
            // operator[] creates the slot when a new index appears.
            auto& slot = byIndex_[e->Index];
            // A slot counts as connected only for the same address, so a different device reusing
            // a connected index still gets its own "connected".
            bool was = slot.connected && slot.address == info.address;
            slot = info;
            batch.tableChanged = true;
            // An event only on a real change: a Reconnected for a device already connected at that
            // index updates the table but sends nothing.
            if (was != info.connected) batch.events.push_back({info, info.connected ? "connected" : "disconnected", 0});
            return;
        }
        case kc::EventKind::ListRebuilt:
            Replace(e->Devices, batch);
            return;
        default:
            return;
    }
}

std::vector<DeviceInfo> Tracker::Table() const {
    std::vector<DeviceInfo> out;
    // In ascending index order, since byIndex_ is a map.
    for (const auto& [i, d] : byIndex_) out.push_back(d);
    return out;
}

namespace {

// The battery levels of the connected devices, read every so often on a
// thread of its own: a read waits for the service's answer on port 20000, and
// the framed stream must never wait. The reads name the device on port 19999,
// the service's one target for every client.
class BatteryReader {
public:
    BatteryReader(const Config& config) : config_(config) {
        // With batterySeconds at zero or below no thread runs, read_ stays empty and Take adds
        // nothing. config_ is a reference, so config must outlive the reader.
        if (config.batterySeconds > 0) thread_ = std::thread([this] { Loop(); });
    }
    ~BatteryReader() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // stop_ is set under the lock so the wait's predicate cannot miss it; the join can
            // still wait for a round of reads that is under way.
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // The devices to read, from the table of the reader's thread.
    void Devices(const std::vector<DeviceInfo>& table) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.clear();
        for (const auto& d : table)
            if (d.connected) names_.push_back(d.name);
    }
    // Levels that changed since last told, as battery events.
    void Take(const std::vector<DeviceInfo>& table, Batch& batch) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, level] : read_) {
            auto& told = told_[name];
            // told_ holds level + 1 so that 0 means never told and a level of 0 is still reported
            // once. Example: 57 read twice stores 58 and skips the second.
            if (told == level + 1) continue;
            // A level is reported only while a device of that name is connected; otherwise it is
            // dropped by the clear below and will be reported when read again.
            for (const auto& d : table)
                if (d.name == name && d.connected) {
                    batch.events.push_back({d, "battery", level});
                    told = level + 1;
                }
        }
        read_.clear();
    }

private:
    void Loop() {
        std::unique_ptr<kc::Service> service;
        std::string lastError;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            // The names are copied and the lock released, so Devices and Take never wait on the
            // service's answers.
            auto names = names_;
            lock.unlock();
            for (const auto& name : names) {
                try {
                    if (!service) service = std::make_unique<kc::Service>(config_.serviceHost);
                    auto level = service->BatteryLevel(name);
                    std::lock_guard<std::mutex> hold(mutex_);
                    // Levels above 100 are discarded.
                    if (level <= 100) read_.emplace_back(name, static_cast<int>(level));
                    lastError.clear();
                } catch (const std::exception& e) {
                    // The service is dropped on any error and created again on the next read; a
                    // message is printed only when it differs from the last one.
                    service.reset();
                    if (e.what() != lastError) std::cerr << "kestrane-bridge: cannot read the battery level of " << name << ": " << e.what() << "\n";
                    lastError = e.what();
                }
            }
            lock.lock();
            // Returns early when stop_ is set, otherwise sleeps the full period.
            wake_.wait_for(lock, std::chrono::seconds(config_.batterySeconds), [&] { return stop_; });
        }
    }

    const Config& config_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<std::string> names_;
    std::vector<std::pair<std::string, int>> read_;
    std::map<std::string, int> told_;  // level + 1; 0: never told
    std::thread thread_;
};

// One connection to the framed stream, until it closes or `stop`.
void Serve(kc::FramedStream& stream, const Config& config, std::vector<std::unique_ptr<Output>>& outputs,
           const std::atomic<bool>& stop) {
    Tracker tracker(std::cerr);
    BatteryReader battery(config);
    Batch first;
    // The order matters: the table must exist before the battery names, the service state and the
    // first send are taken from it.
    tracker.Start(stream.GetHello(), first);
    battery.Devices(tracker.Table());
    for (auto& o : outputs) o->ServiceState(true, tracker.Table());
    for (auto& o : outputs) o->Send(first, tracker.Table(), Clock::now());
    // A batch: what is there already, up to a bound, so one bundle or burst
    // carries values that arrived together.
    constexpr std::size_t MaxBatch = 64;
    while (!stop) {
        Batch batch;
        // Waits up to 5 ms for the first message, then takes only what is already queued.
        auto message = stream.Next(std::chrono::milliseconds(5));
        while (message) {
            tracker.Take(*message, batch);
            // Only samples and events count toward the bound; messages that just change the table
            // do not.
            if (batch.samples.size() + batch.events.size() >= MaxBatch) break;
            message = stream.Next(std::chrono::milliseconds(0));
        }
        if (batch.tableChanged) battery.Devices(tracker.Table());
        battery.Take(tracker.Table(), batch);
        auto now = Clock::now();
        if (!batch.samples.empty() || !batch.events.empty() || batch.tableChanged)
            for (auto& o : outputs) o->Send(batch, tracker.Table(), now);
        for (auto& o : outputs) o->Tick(now);
        // Checked after the batch is sent, so the last messages before the close still reach the
        // outputs.
        if (stream.Closed()) break;
    }
    // Without the service no device is connected: receivers are told so
    // (not when the bridge itself stops: the devices are still there).
    auto table = tracker.Table();
    Batch gone;
    gone.tableChanged = true;
    for (auto& d : table) {
        // The table sent still marks every device disconnected, even when stopping.
        if (d.connected && !stop) gone.events.push_back({DeviceInfo{d.index, d.address, false, d.name, d.segment}, "disconnected", 0});
        d.connected = false;
    }
    for (auto& o : outputs) o->Send(gone, table, Clock::now());
    for (auto& o : outputs) o->ServiceState(false, table);
}

void Subscribe(const Config& config, bool undo) {
    // An empty list opens no connection to the service.
    if (config.subscribe.empty()) return;
    // One failure ends the loop and leaves the rest of the list untouched.
    try {
        kc::Service service(config.serviceHost);
        for (const auto& s : config.subscribe) {
            if (undo)
                service.Unsubscribe(s.device, s.characteristic);
            else
                service.Subscribe(s.device, s.characteristic);
        }
        service.LeaveSubscribed();  // until the undo at the end
    } catch (const std::exception& e) {
        std::cerr << "kestrane-bridge: cannot " << (undo ? "unsubscribe" : "subscribe") << ": " << e.what() << "\n";
    }
}

}  // namespace

int Run(const Config& config, std::vector<std::unique_ptr<Output>>& outputs, const std::atomic<bool>& stop) {
    // Doubles after each failed attempt, 250, 500, 1000, 2000, 4000, then 5000 ms at most, and
    // resets after a connection.
    auto backoff = std::chrono::milliseconds(250);
    std::string lastError;
    bool subscribed = false;
    while (!stop) {
        std::unique_ptr<kc::FramedStream> stream;
        try {
            stream = std::make_unique<kc::FramedStream>(config.serviceHost, config.servicePort);
        } catch (const std::exception& e) {
            // Repeated identical errors are printed once.
            if (e.what() != lastError)
                std::cerr << "kestrane-bridge: framed stream " << config.serviceHost << ":" << config.servicePort
                          << ": " << e.what() << "; trying again\n";
            lastError = e.what();
            auto until = Clock::now() + backoff;
            // Waits in 10 ms steps so outputs keep ticking and a stop is noticed quickly.
            while (!stop && Clock::now() < until) {
                for (auto& o : outputs) o->Tick(Clock::now());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
            continue;
        }
        std::cerr << "kestrane-bridge: connected to the framed stream at " << config.serviceHost << ":"
                  << config.servicePort << " (" << stream->GetHello().Devices.size() << " devices)\n";
        lastError.clear();
        backoff = std::chrono::milliseconds(250);
        // A stream that closed most often means a service that stopped, and a
        // service that starts again has forgotten the subscriptions.
        Subscribe(config, false);
        subscribed = true;
        Serve(*stream, config, outputs, stop);
        if (!stop) std::cerr << "kestrane-bridge: the framed stream closed; connecting again\n";
    }
    // Unsubscribes once at the end, and only if some connection ever subscribed; Run returns 0 in
    // every case.
    if (subscribed) Subscribe(config, true);
    return 0;
}

}  // namespace kestrane::bridge
