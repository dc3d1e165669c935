#include <gtest/gtest.h>

#include <string>

#include "host_fixture.h"
#include "net/endpoints.h"
#include "net_support.h"
#include "platform/host/sockets/sockets_control.h"

namespace kestrane {
namespace {

using testing::Entries;
using testing::HostTest;
using testing::WaitUntil;

constexpr int Cycles = 2000;

class Soak : public HostTest {};

TEST_F(Soak, ManyConnectionsComingAndGoingLeaveTheDescriptorsFlatAndEveryListenerAccepting) {
    host::SetRecordCalls(false);
    StartNameChannel();
    StartDataSocketListener();
    StartSubscriberListener();
    const unsigned short ports[] = {19999, 20000, 20001};
    for (unsigned short port : ports)
        ASSERT_TRUE(WaitUntil([port] { return host::LoopbackClient(port).Connected(); })) << port;
    // Let the warm-up connections go before counting.
    ASSERT_TRUE(WaitUntil([] {
        bool released = true;
        for (ClientList* list : {&NameClientList(), &SubscriberList()})
            list->ForEach([&](ClientEntry& e) { released = released && !e.Open(); });
        return released;
    }));
    ASSERT_TRUE(WaitUntil([] {
        int a = host::OpenDescriptorCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return host::OpenDescriptorCount() == a;
    }));
    const int baseline = host::OpenDescriptorCount();

    for (unsigned short port : ports) {
        for (int i = 0; i < Cycles; ++i) {
            host::LoopbackClient client(port);
            ASSERT_TRUE(client.Connected()) << port << " cycle " << i;
        }
    }

    // A last client on each port is served, so every earlier one was accepted.
    host::LoopbackClient name(19999);
    ASSERT_TRUE(name.Send("Ring-A1"));
    EXPECT_EQ(name.Receive(4), "acce");
    EXPECT_EQ(ReadTargetDeviceName(), "Ring-A1");

    host::LoopbackClient subscriber(20001);
    ASSERT_TRUE(WaitUntil([] { return SubscriberList().Size() == Cycles + 2u; }));
    const unsigned char frame[] = {'f', 0x01, 0x00};
    SendToSubscribers(frame, sizeof frame);
    EXPECT_EQ(subscriber.Receive(3), std::string("f\x01\x00", 3));

    host::LoopbackClient data(20000);
    EXPECT_TRUE(WaitUntil([&] {
        SendOnDataSocket(7);
        return !data.Receive(4, std::chrono::milliseconds(5)).empty();
    }));

    EXPECT_EQ(NameClientList().Size(), Cycles + 2u);
    // Every connection that came and went is inactive and released.
    auto gone = [] {
        std::size_t n = 0;
        for (ClientList* list : {&NameClientList(), &SubscriberList()})
            list->ForEach([&](ClientEntry& e) { n += e.Active.load() == 0 && !e.Open(); });
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return gone() == 2u * (Cycles + 1); })) << gone();

    name.Close();
    subscriber.Close();
    data.Close();
    EXPECT_TRUE(WaitUntil([&] { return host::OpenDescriptorCount() <= baseline; }, std::chrono::seconds(60)))
        << "open descriptors: " << host::OpenDescriptorCount() << ", before: " << baseline;
    std::cout << "[ soak     ] open descriptors before " << baseline << ", after " << host::OpenDescriptorCount()
              << " (" << Cycles << " connections on each port)\n";
}

}  // namespace
}  // namespace kestrane
