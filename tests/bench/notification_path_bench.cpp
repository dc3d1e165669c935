// The notification path: one value-changed callback to every subscriber's
// socket. Subscribers are local socket pairs drained by a thread each, so the
// numbers are the service's work plus the kernel's send.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ble/device_manager.h"
#include "net/endpoints.h"
#include "net/framed_stream.h"
#include "platform/host/sockets/sockets_control.h"

namespace {

struct Subscribers {
    std::vector<std::unique_ptr<host::LoopbackClient>> clients;
    std::vector<kestrane::ClientEntry*> entries;
    std::vector<std::thread> drains;

    explicit Subscribers(int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<host::LoopbackClient>());
            entries.push_back(&kestrane::SubscriberList().Append(host::LocalPair(*clients.back())));
            drains.emplace_back([client = clients.back().get()] { client->DrainUntilClosed(); });
        }
    }
    // Each run's subscribers leave as a reader would release them.
    ~Subscribers() {
        for (kestrane::ClientEntry* e : entries) {
            e->Active.store(0);
            e->Shutdown();
        }
        for (auto& t : drains) t.join();
        for (kestrane::ClientEntry* e : entries) kestrane::SubscriberList().Release(*e);
    }
};

// One pose6D notification from the device at index 1.
struct Pose6D {
    unsigned char buffer[sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE) + 12] = {};
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT event{};
    Pose6D() {
        auto* value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer);
        value->DataSize = 12;
        event.CharacteristicValue = value;
    }
    void Notify() {
        kestrane::DeviceManager::OnValueChanged(CharacteristicValueChangedEvent, &event, reinterpret_cast<PVOID>(1));
    }
};

void NotificationToSubscribers(benchmark::State& state) {
    Subscribers subscribers(static_cast<int>(state.range(0)));
    Pose6D pose;
    for (auto _ : state) pose.Notify();
    state.SetItemsProcessed(state.iterations());
    state.counters["frames_sent"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(NotificationToSubscribers)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// The least time per notification over batches spread out in time: what
// the machine's noise leaves alone.
double NanosecondsPerNotification(Pose6D& pose) {
    constexpr int Batches = 100, PerBatch = 100;
    double least = 1e18;
    for (int b = 0; b < Batches; ++b) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < PerBatch; ++i) pose.Notify();
        std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - started;
        least = std::min(least, took.count() / PerBatch);
    }
    return least;
}

// The same four subscribers, timed on the list as it is, then after
// `range(0)` connections have come and gone (each appended and released as
// the subscriber listener and its reader do), in the same run. Absolute times
// move with the machine; `ratio` (after / before) is the result.
void NotificationAfterManyConnections(benchmark::State& state) {
    Subscribers subscribers(4);
    Pose6D pose;
    double fresh = 0, churned = 0;
    for (auto _ : state) {
        fresh = NanosecondsPerNotification(pose);
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            host::LoopbackClient gone;
            kestrane::ClientEntry& entry = kestrane::SubscriberList().Append(host::LocalPair(gone));
            entry.Active.store(0);
            kestrane::SubscriberList().Release(entry);
        }
        churned = NanosecondsPerNotification(pose);
    }
    state.counters["fresh_ns"] = fresh;
    state.counters["after_ns"] = churned;
    state.counters["ratio"] = churned / fresh;
    state.counters["listed"] = static_cast<double>(kestrane::SubscriberList().Size());
}
BENCHMARK(NotificationAfterManyConnections)->Arg(100000)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

// The legacy path's time per notification to four subscribers while
// `range(0)` clients of the framed stream are connected (and reading), after
// the same measure with none: `ratio` is the cost the framed stream adds to
// the legacy fan-out. Binds port 20002.
void LegacyPathWithFramedClients(benchmark::State& state) {
    static bool started = [] {
        kestrane::framed::StartFramedStreamListener();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
    }();
    (void)started;
    Subscribers subscribers(4);
    Pose6D pose;
    double without = 0, with = 0;
    for (auto _ : state) {
        without = NanosecondsPerNotification(pose);
        std::vector<std::unique_ptr<host::LoopbackClient>> framed;
        std::vector<std::thread> drains;
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            framed.push_back(std::make_unique<host::LoopbackClient>(static_cast<unsigned short>(20002)));
            drains.emplace_back([client = framed.back().get()] { client->DrainUntilClosed(); });
        }
        while (state.range(0) > 0 && !kestrane::framed::HasFramedClients())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        with = NanosecondsPerNotification(pose);
        for (auto& c : framed) c->ShutdownSend();
        for (auto& t : drains) t.join();
    }
    state.counters["none_ns"] = without;
    state.counters["with_ns"] = with;
    state.counters["ratio"] = with / without;
}
BENCHMARK(LegacyPathWithFramedClients)->Arg(0)->Arg(64)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
