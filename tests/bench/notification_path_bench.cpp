// The notification path: one value-changed callback to every subscriber's
// socket. Subscribers are local socket pairs drained by a thread each, so the
// numbers are the service's work plus the kernel's send.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "ble/device_manager.h"
#include "net/endpoints.h"
#include "platform/host/sockets/sockets_control.h"

namespace {

struct Subscribers {
    std::vector<std::unique_ptr<host::LoopbackClient>> clients;
    std::vector<std::thread> drains;

    explicit Subscribers(int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<host::LoopbackClient>());
            kestrane::SubscriberList().Append(host::LocalPair(*clients.back()));
            drains.emplace_back([client = clients.back().get()] { client->DrainUntilClosed(); });
        }
    }
    ~Subscribers() {
        kestrane::SubscriberList().ForEach([](kestrane::ClientEntry& e) {
            e.Active.store(0);
            e.Shutdown();
        });
        for (auto& t : drains) t.join();
    }
};

void NotificationToSubscribers(benchmark::State& state) {
    Subscribers subscribers(static_cast<int>(state.range(0)));
    unsigned char buffer[sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE) + 12] = {};
    auto* value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer);
    value->DataSize = 12;  // a pose6D value
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT event{};
    event.CharacteristicValue = value;
    for (auto _ : state)
        kestrane::DeviceManager::OnValueChanged(CharacteristicValueChangedEvent, &event, reinterpret_cast<PVOID>(1));
    state.SetItemsProcessed(state.iterations());
    state.counters["frames_sent"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
// Entries stay in the list once added; each run's subscribers are made inactive at its end.
BENCHMARK(NotificationToSubscribers)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
