// Notifications from devices reach the subscribers on port 20001 as frames.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "../net/net_support.h"
#include "ble/device_manager.h"
#include "device_files.h"
#include "host_fixture.h"
#include "net/endpoints.h"
#include "platform/host/handles.h"
#include "platform/host/sockets/sockets_control.h"

namespace kestrane {
namespace {

using testing::DeviceFile;
using testing::HostTest;
using testing::StandardDevice;
using testing::WaitUntil;

// Builds a string from raw byte values so that expected frames can hold zero bytes. For example,
// Bytes({3, 0}) is two characters long and its second character is '\0'.
std::string Bytes(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Each test gets a fresh DeviceManager with its subscriber listener on port 20001 running. base_
// counts the subscribers the service has appended so far, so that Subscriber() can wait for its
// own entry rather than for any entry.
class NotificationDelivery : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        host::SetLinkDelay(std::chrono::milliseconds(1));
        manager_ = std::make_unique<DeviceManager>();  // starts the subscriber listener
        // Polls until a client can connect, which shows that the listener accepts connections. The
        // probe client is itself appended to the subscriber list and goes once it closes, which is
        // why the next wait checks for an appended count of at least one and an empty list.
        ASSERT_TRUE(WaitUntil([] { return host::LoopbackClient(20001).Connected(); }));
        // The probe above is listed, and taken out once it has gone.
        ASSERT_TRUE(WaitUntil([] { return SubscriberList().Appended() >= 1 && SubscriberList().Size() == 0; }));
        // base_ starts at the count that includes the probe. For example, if the probe made the
        // count 1, the first Subscriber() waits for 2 and the second waits for 3.
        base_ = SubscriberList().Appended();
    }

    // Enumerates and connects each enumerated device in order under the device lock. The tests
    // rely on the i-th device in the file becoming connected index i; for example, D is index 3 in
    // the first test.
    void Connect(const std::string& file) {
        UseDevices(file);
        auto lock = manager_->LockDevices();
        manager_->EnumerateDevices();
        for (std::uint32_t i = 0; i < manager_->EnumeratedDevices.size(); ++i) manager_->ConnectDevice(i);
    }

    // A subscriber, once the service has listed it.
    std::unique_ptr<host::LoopbackClient> Subscriber() {
        auto client = std::make_unique<host::LoopbackClient>(20001);
        EXPECT_TRUE(client->Connected());
        // Incrementing base_ before waiting makes back-to-back calls wait for successive counts.
        // This way each subscriber is known to be listed before any notification is sent.
        std::size_t want = ++base_;
        EXPECT_TRUE(WaitUntil([want] { return SubscriberList().Appended() >= want; }));
        return client;
    }

    // Counts list entries whose Active value is 0. A subscriber that has sent a byte stays listed
    // with Active 0; one that closed is removed and so is not counted here.
    static std::size_t Inactive() {
        std::size_t inactive = 0;
        SubscriberList().ForEach([&](ClientEntry& e) { inactive += e.Active.load() == 0; });
        return inactive;
    }

    std::unique_ptr<DeviceManager> manager_;
    std::size_t base_ = 0;
};

// D is connected index 3. Every frame is the value followed by the two bytes 3, 0, and both
// subscribers must see the same bytes in the same order.
TEST_F(NotificationDelivery, EveryActiveSubscriberGetsTheValueThenTheDeviceIndex) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2"), StandardDevice("B", "c0ffee00a1b3"),
                        StandardDevice("C", "c0ffee00a1b4"), StandardDevice("D", "c0ffee00a1b5")}));
    auto first = Subscriber();
    auto second = Subscriber();
    manager_->SubscribePose6D(3);
    manager_->SubscribeGesture(3);
    std::string twenty;
    // Twenty distinct bytes, 0x40 to 0x53, so any shuffled, truncated or repeated value fails the
    // comparison.
    for (int i = 0; i < 20; ++i) twenty += static_cast<char>(0x40 + i);
    ASSERT_TRUE(host::NotifyFromDevice("D", 0x0205, std::vector<BYTE>(twenty.begin(), twenty.end())));
    ASSERT_TRUE(host::NotifyFromDevice("D", 0x0208, {7}));
    // An empty value still produces a frame made only of the two index bytes.
    ASSERT_TRUE(host::NotifyFromDevice("D", 0x0208, {}));
    // The expected stream is 20 + 2, then 3, then 2 bytes: 27 bytes in all.
    std::string expected = twenty + Bytes({3, 0}) + Bytes({7, 3, 0}) + Bytes({3, 0});
    EXPECT_EQ(first->Receive(expected.size()), expected);
    EXPECT_EQ(second->Receive(expected.size()), expected);
    // No line containing "Connection" may appear in the debug log while frames are delivered.
    EXPECT_EQ(Debug().find("Connection"), std::string::npos);
}

TEST_F(NotificationDelivery, ASubscriberThatSendsAByteOrClosesGetsNoMoreFrames) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2")}));
    auto talker = Subscriber();
    auto leaver = Subscriber();
    auto listener = Subscriber();
    manager_->SubscribeButton(0);
    // One byte from the talker and a close from the leaver. The wait below settles both before the
    // device notifies, so the frame's recipients are fixed.
    talker->Send("x");
    leaver->Close();
    // The talker stays listed, inactive; the leaver is taken out.
    ASSERT_TRUE(WaitUntil([] { return Inactive() == 1 && SubscriberList().Size() == 2; }));
    ASSERT_TRUE(host::NotifyFromDevice("A", 0x0207, {1}));
    // A is index 0, so the button value 1 arrives as 1, 0, 0.
    EXPECT_EQ(listener->Receive(3), Bytes({1, 0, 0}));
    // Waiting until the devices are idle ensures that any frame meant for the talker would already
    // have been sent before its pending data is checked.
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    EXPECT_EQ(talker->Pending(), "");
    EXPECT_FALSE(talker->ClosedByPeer(std::chrono::milliseconds(50)));  // its connection stays open
}

// A registration keeps the index it was made with. After A goes away, B is reconnected as index 0,
// yet its first registration still tags frames with 1, and a new registration adds a second frame
// tagged 0.
TEST_F(NotificationDelivery, AfterAReconnectOldRegistrationsKeepTheirOldTags) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2"), StandardDevice("B", "c0ffee00a1b3")}));
    auto subscriber = Subscriber();
    manager_->SubscribePoint2D(1);  // B registered as index 1
    {
        // Removing A makes B the only device on the next pass, so B's new record takes index 0.
        ASSERT_TRUE(host::SetDevicePresent("A", false));
        auto lock = manager_->LockDevices();
        manager_->EnumerateDevices();
        // Clearing the list drops the list's records. B's old record still delivers afterwards
        // through its registration, as the notification of 9 shows.
        manager_->ConnectedDevices.clear();
        for (std::uint32_t i = 0; i < manager_->EnumeratedDevices.size(); ++i) manager_->ConnectDevice(i);
        ASSERT_EQ(manager_->ConnectedDevices.size(), 1u);
        EXPECT_EQ(manager_->FindConnectedDevice("B"), 0);
        EXPECT_EQ(manager_->ConnectedDevices[0]->Point2DSubscribed, 0);  // a new record starts unsubscribed
    }
    ASSERT_TRUE(host::NotifyFromDevice("B", 0x0206, {9}));
    EXPECT_EQ(subscriber->Receive(3), Bytes({9, 1, 0}));
    manager_->SubscribePoint2D(0);  // a second registration, now as index 0
    ASSERT_TRUE(host::NotifyFromDevice("B", 0x0206, {8}));
    std::string both = subscriber->Receive(6);
    // Two registrations produce two frames per notification in no fixed order, so either order is
    // accepted.
    EXPECT_TRUE(both == Bytes({8, 1, 0, 8, 0, 0}) || both == Bytes({8, 0, 0, 8, 1, 0})) << both.size();
}

// Reconnects, again and again: the records of earlier passes are let go (and
// their device handles closed) unless a registration still speaks through
// them, so memory stays flat however often a client asks for one.
TEST_F(NotificationDelivery, RepeatedReconnectsKeepOnlyTheRecordsStillInUse) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2"), StandardDevice("B", "c0ffee00a1b3")}));
    auto subscriber = Subscriber();
    manager_->SubscribePoint2D(1);  // B's first record keeps a registration
    HANDLE firstA = nullptr;
    {
        auto lock = manager_->LockDevices();
        // The handle of A's first record is kept so that the test can later check whether it was
        // closed.
        firstA = manager_->ConnectedDevices[0]->DeviceHandle;
    }
    ASSERT_NE(host::FindHandle(firstA), nullptr);
    // Six passes, each clearing the list and connecting both devices again, so each pass creates
    // two new records.
    for (int pass = 0; pass < 6; ++pass) {
        auto lock = manager_->LockDevices();
        manager_->EnumerateDevices();
        manager_->ConnectedDevices.clear();
        for (std::uint32_t i = 0; i < manager_->EnumeratedDevices.size(); ++i) manager_->ConnectDevice(i);
        ASSERT_EQ(manager_->ConnectedDevices.size(), 2u);
    }
    {
        auto lock = manager_->LockDevices();
        // This pass's two, the previous pass's two, B's registered first one.
        EXPECT_EQ(manager_->RecordsKept(), 5u);
    }
    // A's first record had no registration, so after the passes it must be gone with its device
    // handle closed.
    EXPECT_EQ(host::FindHandle(firstA), nullptr) << "a record let go kept its device handle open";
    ASSERT_TRUE(host::NotifyFromDevice("B", 0x0206, {7}));
    EXPECT_EQ(subscriber->Receive(3), Bytes({7, 1, 0}));  // the old registration still speaks
}

// Several devices notify fast while subscribers come, speak and go: every
// frame a steady subscriber receives is whole.
TEST_F(NotificationDelivery, FramesStayWholeWhileSubscribersComeAndGo) {
    std::vector<std::string> devices;
    // Devices D0, D1 and D2, connected as indices 0 to 2, each subscribed for pose.
    for (int i = 0; i < 3; ++i) devices.push_back(StandardDevice("D" + std::to_string(i), "c0ffee00a1b" + std::to_string(i)));
    Connect(DeviceFile(devices));
    auto steady = Subscriber();
    for (std::uint32_t i = 0; i < 3; ++i) manager_->SubscribePose6D(i);

    constexpr int PerDevice = 2000;
    std::atomic<bool> stop{false};
    // While the senders run, this thread keeps connecting a client, sending one byte and closing.
    // The subscriber list therefore gains, deactivates and loses entries during delivery.
    std::thread churn([&] {
        while (!stop.load()) {
            host::LoopbackClient passer(20001);
            passer.Send("b");
            passer.Close();
        }
    });
    std::vector<std::thread> senders;
    for (int d = 0; d < 3; ++d)
        senders.emplace_back([d] {
            // Twelve bytes, all 0xA0 + d, so a frame's first byte names its device, and any torn
            // frame mixes values or index bytes.
            std::vector<BYTE> value(12, static_cast<BYTE>(0xA0 + d));
            for (int n = 0; n < PerDevice; ++n) host::NotifyFromDevice("D" + std::to_string(d), 0x0205, value);
        });
    for (auto& t : senders) t.join();
    // Each frame is 12 value bytes plus 2 index bytes. Three devices times 2000 frames times 14
    // bytes is 84000 bytes, allowed 20 s. The churn thread stops only after this, so it runs for
    // the whole delivery.
    std::string got = steady->Receive(3 * PerDevice * 14, std::chrono::seconds(20));
    stop.store(true);
    churn.join();
    ASSERT_EQ(got.size(), 3u * PerDevice * 14);
    int counts[3] = {};
    // Walks the stream in 14-byte steps and checks that each frame has 12 equal bytes followed by
    // d and 0. A frame split by another device's frame fails here.
    for (std::size_t at = 0; at < got.size(); at += 14) {
        auto first = static_cast<unsigned char>(got[at]);
        int d = first - 0xA0;
        ASSERT_TRUE(d >= 0 && d < 3) << "frame at " << at;
        for (int k = 1; k < 12; ++k) ASSERT_EQ(static_cast<unsigned char>(got[at + k]), first) << "frame at " << at;
        ASSERT_EQ(got[at + 12], static_cast<char>(d)) << "frame at " << at;  // D<d> was connected as index d
        ASSERT_EQ(got[at + 13], 0);
        ++counts[d];
    }
    // Each device must contribute exactly 2000 frames: none lost and none repeated.
    for (int c : counts) EXPECT_EQ(c, PerDevice);
}

TEST_F(NotificationDelivery, ASubscriberWhoseSendFailsIsDroppedAndTheOthersKeepTheirFrames) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2")}));
    auto dropped = Subscriber();
    auto kept = Subscriber();
    manager_->SubscribePose6D(0);
    host::FailCall("send", 1, WSAECONNRESET);  // the first subscriber's send
    ASSERT_TRUE(host::NotifyFromDevice("A", 0x0205, {1}));
    ASSERT_TRUE(host::NotifyFromDevice("A", 0x0205, {2}));
    // The failed send must not stop delivery to the second subscriber, which gets both frames,
    // each tagged with index 0.
    EXPECT_EQ(kept->Receive(6), Bytes({1, 0, 0, 2, 0, 0}));
    EXPECT_TRUE(dropped->ClosedByPeer());
    EXPECT_EQ(dropped->Pending(), "");
    // The last listed entry is the kept subscriber, and it is still active.
    EXPECT_EQ(testing::Entries(SubscriberList()).back()->Active.load(), 1u);
}

// A client that connects and never reads: its buffers fill, the send to it
// cannot finish, and it is dropped; the reading subscriber gets every frame.
TEST_F(NotificationDelivery, ASubscriberThatStopsReadingIsDroppedWithinItsBound) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2")}));
    // This client is never read from. It is registered by hand, like Subscriber() does, so that
    // its socket can be found in the list.
    host::LoopbackClient stalled(20001, 4096);
    ASSERT_TRUE(stalled.Connected());
    std::size_t want = ++base_;
    ASSERT_TRUE(WaitUntil([want] { return SubscriberList().Appended() >= want; }));
    // The stalled client's socket is remembered so that its removal from the list can be checked
    // at the end.
    SOCKET stalledSocket = testing::Entries(SubscriberList()).back()->Socket;
    auto reader = Subscriber();
    manager_->SubscribePose6D(0);

    // 10000 frames of a 1000-byte value plus 2 index bytes: 10,020,000 bytes for the reader, far
    // more than a socket that is never read can buffer.
    constexpr int Frames = 10000;
    std::vector<BYTE> value(1000, 0x5A);
    std::string got;
    // The reader drains on its own thread while this thread notifies. Otherwise the reader's
    // buffers would fill too.
    std::thread read([&] { got = reader->Receive(Frames * 1002u, std::chrono::seconds(60)); });
    auto started = std::chrono::steady_clock::now();
    // In groups a device's link holds in flight.
    for (int i = 0; i < Frames; ++i) {
        ASSERT_TRUE(host::NotifyFromDevice("A", 0x0205, value));
        // The device is allowed to go idle after notifications 999, 1999 and so on up to 9999: ten
        // waits of at most 30 s each.
        if (i % 1000 == 999) ASSERT_TRUE(host::WaitUntilDevicesIdle(std::chrono::seconds(30)));
    }
    read.join();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(stalled.ClosedByPeer(std::chrono::seconds(30)));
    ASSERT_EQ(got.size(), Frames * 1002u);
    // Every 1002-byte frame must end with A's index bytes 0, 0.
    for (std::size_t at = 0; at < got.size(); at += 1002) ASSERT_EQ(got.substr(at + 1000, 2), Bytes({0, 0}));
    EXPECT_TRUE(WaitUntil([&] {
        bool listed = false;
        SubscriberList().ForEach([&](ClientEntry& e) { listed = listed || e.Socket == stalledSocket; });
        return !listed;
    }));
    // The whole run must take under 30 s, so the stalled client cannot hold up the reader's frames
    // for long.
    EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kestrane
