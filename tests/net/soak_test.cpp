#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "net/endpoints.h"
#include "net_support.h"
#include "platform/host/sockets/sockets_control.h"

namespace kestrane {
namespace {

using testing::HostTest;
using testing::WaitUntil;

// Connect/close cycles on each of the three ports: a short form with the
// suites, KESTRANE_PORT_SOAK_CYCLES=10000 (scripts/soak.sh) the long one.
int PortCycles() {
    const char* given = std::getenv("KESTRANE_PORT_SOAK_CYCLES");
    return given && std::atoi(given) > 0 ? std::atoi(given) : 2000;
}

// Resident memory of this process, in kB.
long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
    return -1;
}

// Sanitizers keep freed memory back for a while: resident memory says
// nothing about the lists there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ResidentMemoryTells = false;
#else
constexpr bool ResidentMemoryTells = true;
#endif

class Soak : public HostTest {};

TEST_F(Soak, ManyConnectionsComingAndGoingLeaveTheDescriptorsAndResidentMemoryFlatAndEveryListenerAccepting) {
    host::SetRecordCalls(false);
    StartNameChannel();
    StartDataSocketListener();
    StartSubscriberListener();
    const unsigned short ports[] = {19999, 20000, 20001};
    for (unsigned short port : ports)
        ASSERT_TRUE(WaitUntil([port] { return host::LoopbackClient(port).Connected(); })) << port;
    // Let the warm-up connections go before counting.
    ASSERT_TRUE(WaitUntil([] { return NameClientList().Size() == 0 && SubscriberList().Size() == 0; }));
    ASSERT_TRUE(WaitUntil([] {
        int a = host::OpenDescriptorCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return host::OpenDescriptorCount() == a;
    }));
    const int baseline = host::OpenDescriptorCount();
    const int Cycles = PortCycles();

    // Resident memory is taken once the first quarter of the cycles has
    // brought thread stacks and allocator arenas to their high-water mark.
    long warmKb = 0;
    for (int round = 0; round < 4; ++round) {
        for (unsigned short port : ports) {
            for (int i = 0; i < Cycles / 4; ++i) {
                host::LoopbackClient client(port);
                ASSERT_TRUE(client.Connected()) << port << " cycle " << i;
            }
        }
        if (round == 0) {
            ClearDebug();
            warmKb = ResidentKb();
        }
    }
    ClearDebug();
    const long afterKb = ResidentKb();

    // A last client on each port is served, so every earlier one was accepted.
    host::LoopbackClient name(19999);
    ASSERT_TRUE(name.Send("Ring-A1"));
    EXPECT_EQ(name.Receive(4), "acce");
    EXPECT_EQ(ReadTargetDeviceName(), "Ring-A1");

    host::LoopbackClient subscriber(20001);
    ASSERT_TRUE(WaitUntil([&] { return SubscriberList().Appended() == Cycles / 4 * 4 + 2u; }));
    const unsigned char frame[] = {'f', 0x01, 0x00};
    SendToSubscribers(frame, sizeof frame);
    EXPECT_EQ(subscriber.Receive(3), std::string("f\x01\x00", 3));

    host::LoopbackClient data(20000);
    EXPECT_TRUE(WaitUntil([&] {
        SendOnDataSocket(7);
        return !data.Receive(4, std::chrono::milliseconds(5)).empty();
    }));

    EXPECT_EQ(NameClientList().Appended(), Cycles / 4 * 4 + 2u);
    // Every connection that came and went is released and out of its list.
    EXPECT_TRUE(WaitUntil([] { return NameClientList().Size() == 1 && SubscriberList().Size() == 1; }))
        << NameClientList().Size() << " name clients, " << SubscriberList().Size() << " subscribers listed";

    name.Close();
    subscriber.Close();
    data.Close();
    EXPECT_TRUE(WaitUntil([&] { return host::OpenDescriptorCount() <= baseline; }, std::chrono::seconds(60)))
        << "open descriptors: " << host::OpenDescriptorCount() << ", before: " << baseline;
    std::cout << "[ soak     ] open descriptors before " << baseline << ", after " << host::OpenDescriptorCount()
              << "; resident " << warmKb << " kB after a quarter, " << afterKb << " kB at the end (" << Cycles / 4 * 4
              << " connections on each port)\n";
    // A leak of even a hundred bytes a connection would show; thread stacks
    // and allocator arenas may still move by up to a megabyte.
    if (ResidentMemoryTells) EXPECT_LE(afterKb, warmKb + warmKb / 10 + 1024);
}

// Connect/close cycles on each of the name and subscriber ports. The lean
// default runs with the suites; KESTRANE_SOAK_CYCLES=100000 is the long form.
std::size_t SoakCycles() {
    const char* given = std::getenv("KESTRANE_SOAK_CYCLES");
    return given && std::atoi(given) > 0 ? static_cast<std::size_t>(std::atoi(given)) : 10000;
}

constexpr std::size_t WarmUpCycles = 5000;

// What one notification costs: the entries its walk visits, and the least
// time per notification over a number of batches. The time is reported, not
// checked: on a shared machine it moves more than the walk does (the
// benchmark compares times).
struct NotificationCost {
    std::size_t visited = 0;
    double nanoseconds = 0;
};

NotificationCost MeasureNotification() {
    const unsigned char frame[14] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0, 0};
    NotificationCost cost;
    SubscriberList().ForEach([&](ClientEntry&) { ++cost.visited; });
    constexpr int Batches = 30, PerBatch = 200;
    cost.nanoseconds = 1e18;
    for (int b = 0; b < Batches; ++b) {
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < PerBatch; ++i) SendToSubscribers(frame, sizeof frame);
        std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - started;
        cost.nanoseconds = std::min(cost.nanoseconds, took.count() / PerBatch);
    }
    return cost;
}

TEST_F(Soak, ManyConnectionsComingAndGoingLeaveTheListsMemoryAndNotificationCostAsAtAFreshStart) {
    host::SetRecordCalls(false);
    StartNameChannel();
    StartSubscriberListener();
    for (unsigned short port : {19999, 20001})
        ASSERT_TRUE(WaitUntil([port] { return host::LoopbackClient(port).Connected(); })) << port;

    // Steady subscribers, read all along.
    constexpr std::size_t Steady = 4;
    struct SteadySubscribers {
        std::vector<std::unique_ptr<host::LoopbackClient>> clients;
        std::vector<std::thread> readers;
        // Each ends its subscription; the service closes, and its drain ends.
        ~SteadySubscribers() {
            for (auto& c : clients) c->ShutdownSend();
            for (auto& t : readers) t.join();
        }
    } steady;
    for (std::size_t i = 0; i < Steady; ++i) {
        steady.clients.push_back(std::make_unique<host::LoopbackClient>(20001));
        steady.readers.emplace_back([c = steady.clients.back().get()] { c->DrainUntilClosed(); });
    }
    auto cycle = [](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            for (unsigned short port : {19999, 20001}) {
                host::LoopbackClient client(port);
                ASSERT_TRUE(client.Connected()) << port << " cycle " << i;
            }
            if (i % 1000 == 0) ClearDebug();
        }
    };
    // Every connection made so far accepted, and (when it holds) gone again.
    std::size_t made = 1;
    auto accepted = [&made] {
        return WaitUntil(
            [&made] {
                return NameClientList().Appended() == made && SubscriberList().Appended() == made + Steady;
            },
            std::chrono::seconds(60));
    };
    auto gone = [] {
        return WaitUntil([] { return NameClientList().Size() == 0 && SubscriberList().Size() == Steady; });
    };
    // A fresh start is the service once the first few thousand connections
    // have brought the process's cached thread stacks and allocator arenas to
    // their high-water mark (up to a megabyte here, whatever the lists do).
    ASSERT_NO_FATAL_FAILURE(cycle(WarmUpCycles));
    made += WarmUpCycles;
    ASSERT_TRUE(accepted());
    gone();
    ClearDebug();
    const long freshKb = ResidentKb();
    const NotificationCost fresh = MeasureNotification();

    const std::size_t cycles = SoakCycles();
    auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(cycle(cycles));
    made += cycles;
    ASSERT_TRUE(accepted());
    EXPECT_TRUE(gone()) << NameClientList().Size() << " name clients, " << SubscriberList().Size()
                        << " subscribers listed";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ClearDebug();
    const long afterKb = ResidentKb();
    const NotificationCost after = MeasureNotification();

    std::cout << "[ soak     ] " << cycles << " cycles on each port in " << seconds << " s; resident " << freshKb
              << " kB fresh, " << afterKb << " kB after; a notification visits " << fresh.visited << " then "
              << after.visited << " entries, " << fresh.nanoseconds << " then " << after.nanoseconds
              << " ns (ratio " << after.nanoseconds / fresh.nanoseconds << "); " << SubscriberList().Retained()
              << " released entries not yet freed\n";
    EXPECT_EQ(after.visited, fresh.visited);
    EXPECT_LE(SubscriberList().Retained() + NameClientList().Retained(), 4u);
    if (ResidentMemoryTells) EXPECT_LE(afterKb, freshKb + freshKb / 10);
}

}  // namespace
}  // namespace kestrane
