#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "ble/device_manager.h"
#include "host_fixture.h"
#include "net/endpoints.h"
#include "net_support.h"
#include "platform/files.h"
#include "platform/host/sockets/sockets_control.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

using testing::Entries;
using testing::HostTest;
using testing::WaitUntil;

constexpr unsigned short DataPort = 20000;
constexpr unsigned short SubscriberPort = 20001;

void Notify(const std::string& frame) {
    SendToSubscribers(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
}

std::size_t SendsOn(SOCKET s) {
    std::size_t n = 0;
    for (const auto& c : host::RecordedCalls("send"))
        if (c.args.rfind(std::to_string(s) + ",", 0) == 0) ++n;
    return n;
}

class Subscribers : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        StartSubscriberListener();
        ASSERT_TRUE(WaitUntil([] { return !host::RecordedCalls("accept").empty(); }));
    }

    // A subscriber the listener has listed: it gets frames from then on.
    host::LoopbackClient Subscribe(int receiveBuffer = 0) {
        std::size_t before = SubscriberList().Appended();
        host::LoopbackClient client(SubscriberPort, receiveBuffer);
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(WaitUntil([&] { return SubscriberList().Appended() == before + 1; }));
        return client;
    }
};

TEST_F(Subscribers, EveryActiveSubscriberGetsEachFrameInOrderOfAcceptance) {
    auto first = Subscribe();
    auto second = Subscribe();
    Notify(std::string(20, '\x11') + std::string("\x03\x00", 2));
    Notify(std::string("\x00\x00", 2));
    EXPECT_EQ(first.Receive(24), std::string(20, '\x11') + std::string("\x03\x00\x00\x00", 4));
    EXPECT_EQ(second.Receive(24), std::string(20, '\x11') + std::string("\x03\x00\x00\x00", 4));

    auto entries = Entries(SubscriberList());
    ASSERT_EQ(entries.size(), 2u);
    auto sends = host::RecordedCalls("send");
    ASSERT_EQ(sends.size(), 4u);
    EXPECT_EQ(sends[0].args, std::to_string(entries[0]->Socket) + ", " + std::string(40, '1') + "0300, 22, 0");
    EXPECT_EQ(sends[1].args.rfind(std::to_string(entries[1]->Socket) + ",", 0), 0u);
    EXPECT_EQ(Debug(), "\n Listen data started\n Listen data started");
}

TEST_F(Subscribers, ASubscriberThatSendsAByteGetsNoMoreFramesButStaysConnected) {
    auto quiet = Subscribe();
    auto talker = Subscribe();
    auto listed = testing::Snapshot(SubscriberList());
    ASSERT_TRUE(talker.Send(std::string("hi\0there", 8)));
    ASSERT_TRUE(WaitUntil([] { return testing::ActiveCount(SubscriberList()) == 1; }));
    ASSERT_TRUE(WaitUntil([] { return Debug().find("removed pipe") != std::string::npos; }));
    EXPECT_EQ(Debug(), "\n Listen data started\n Listen data started\nhiremoved pipe");

    Notify("frame");
    EXPECT_EQ(quiet.Receive(5), "frame");
    EXPECT_EQ(talker.Pending(), "");
    EXPECT_EQ(SendsOn(listed[1].socket), 0u);
    // Still open on the service's side, and listed: more bytes are taken quietly.
    EXPECT_TRUE(talker.Send("more"));
    EXPECT_FALSE(talker.ClosedByPeer(std::chrono::milliseconds(50)));
    auto now = testing::Snapshot(SubscriberList());
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[1].socket, listed[1].socket);
    EXPECT_EQ(now[1].active, 0u);
    EXPECT_TRUE(now[1].open);

    // Once the client closes, its socket is released and its entry taken out.
    talker.Close();
    ASSERT_TRUE(WaitUntil([] { return SubscriberList().Size() == 1; }));
    ASSERT_EQ(host::RecordedCalls("closesocket").size(), 1u);
    EXPECT_EQ(host::RecordedCalls("closesocket")[0].args, std::to_string(listed[1].socket));
    EXPECT_EQ(testing::Snapshot(SubscriberList())[0].socket, listed[0].socket);
}

// Closing the connection, or only its sending side, ends the subscription
// just as a byte does; and since the two cannot be told apart from the
// service's side, both release the connection.
struct LeavingSubscriber {
    const char* what;
    void (*leave)(host::LoopbackClient&);
};

class LeavingSubscribers : public Subscribers, public ::testing::WithParamInterface<LeavingSubscriber> {};

TEST_P(LeavingSubscribers, GetNoMoreFramesAndAreReleasedAndTakenOut) {
    auto staying = Subscribe();
    auto leaving = Subscribe();
    auto listed = testing::Snapshot(SubscriberList());
    GetParam().leave(leaving);
    ASSERT_TRUE(WaitUntil([] { return SubscriberList().Size() == 1; }));
    EXPECT_EQ(Debug(), "\n Listen data started\n Listen data started\nremoved pipe");
    ASSERT_EQ(host::RecordedCalls("closesocket").size(), 1u);
    EXPECT_EQ(host::RecordedCalls("closesocket")[0].args, std::to_string(listed[1].socket));
    Notify("frame");
    EXPECT_EQ(staying.Receive(5), "frame");
    EXPECT_EQ(host::RecordedCalls("send").size(), 1u);
    EXPECT_EQ(SendsOn(listed[1].socket), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeavingSubscribers,
    ::testing::Values(LeavingSubscriber{"a subscriber that closes", [](host::LoopbackClient& c) { c.Close(); }},
                      LeavingSubscriber{"a subscriber that closes only its sending side",
                                        [](host::LoopbackClient& c) { c.ShutdownSend(); }}),
    testing::CaseName());

TEST_F(Subscribers, WithNoActiveSubscriberAFrameGoesNowhere) {
    Notify("frame");
    auto leaving = Subscribe();
    leaving.Send("x");
    ASSERT_TRUE(WaitUntil([] { return SubscriberList().Size() == 1 && testing::Snapshot(SubscriberList())[0].active == 0; }));
    Notify("frame");
    EXPECT_TRUE(host::RecordedCalls("send").empty());
}

// Frames numbered in their first four bytes, the rest filled with their
// number's low byte, so a torn, lost or repeated frame shows.
std::string NumberedFrame(std::uint32_t n, std::size_t size) {
    std::string frame(size, static_cast<char>(n & 0xFF));
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return frame;
}

// The first frame in `got` that is not the next one whole; `count` when all are.
std::uint32_t FirstWrongFrame(const std::string& got, std::uint32_t count, std::size_t size) {
    for (std::uint32_t n = 0; n < count; ++n)
        if (got.compare(n * size, size, NumberedFrame(n, size)) != 0) return n;
    return count;
}

// A subscriber that stops reading holds up nobody: each frame is handed to
// every subscriber without waiting on any one's socket, the stalled one is
// dropped once it is too far behind, and the reading one gets every frame.
TEST_F(Subscribers, ASubscriberThatNeverReadsNeverHoldsUpTheNotifierOrTheOthers) {
    auto stalled = Subscribe(4096);
    auto reader = Subscribe();
    constexpr std::uint32_t Frames = 10000;
    constexpr std::size_t Size = 1000;
    std::string got;
    std::thread read([&] { got = reader.Receive(Frames * Size, std::chrono::seconds(60)); });
    auto longest = std::chrono::steady_clock::duration::zero();
    for (std::uint32_t n = 0; n < Frames; ++n) {
        auto frame = NumberedFrame(n, Size);
        auto start = std::chrono::steady_clock::now();
        Notify(frame);
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    read.join();
    EXPECT_TRUE(stalled.ClosedByPeer(std::chrono::seconds(10)));
    ASSERT_EQ(got.size(), Frames * Size);
    EXPECT_EQ(FirstWrongFrame(got, Frames, Size), Frames);
    EXPECT_LT(longest, std::chrono::milliseconds(300)) << "a frame waited on the stalled subscriber";
}

// A subscriber whose socket is full for a moment is not dropped: what the
// socket could not take waits, and is handed over, whole and in order and
// before anything later, once the socket takes bytes again.
TEST_F(Subscribers, ASubscriberWhoseSocketIsFullForAMomentGetsEveryFrameInOrder) {
    auto slow = Subscribe();
    auto other = Subscribe();
    constexpr std::uint32_t Frames = 150;
    constexpr std::size_t Size = 1000;
    host::FailCall("send", 1, WSAEWOULDBLOCK);  // the first frame, to the first subscriber
    for (std::uint32_t n = 0; n < Frames; ++n) Notify(NumberedFrame(n, Size));
    for (auto* client : {&slow, &other}) {
        std::string got = client->Receive(Frames * Size, std::chrono::seconds(20));
        ASSERT_EQ(got.size(), Frames * Size);
        EXPECT_EQ(FirstWrongFrame(got, Frames, Size), Frames);
    }
    EXPECT_EQ(testing::ActiveCount(SubscriberList()), 2u);
}

class DataSocketTest : public HostTest {
protected:
    void Start() {
        StartDataSocketListener();
        ASSERT_TRUE(WaitUntil([] { return !host::RecordedCalls("accept").empty(); }));
    }
    // Once the listener has stored it, the connection is DataSocket.
    host::LoopbackClient Connect(int receiveBuffer = 0) {
        host::LoopbackClient client(DataPort, receiveBuffer);
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(WaitUntil([&] { return host::PeerPort(ReadDataSocket()) == client.LocalPort(); }));
        return client;
    }
};

TEST_F(DataSocketTest, OnlyTheLatestConnectionGetsResultsAndTheEarlierOnesStayOpen) {
    EXPECT_EQ(ReadDataSocket(), INVALID_SOCKET);
    EXPECT_EQ(SendOnDataSocket(87), SOCKET_ERROR);  // before any connection: sent nowhere
    Start();
    EXPECT_EQ(ReadDataSocket(), INVALID_SOCKET);
    auto first = Connect();
    auto second = Connect();
    auto third = Connect();
    EXPECT_EQ(SendOnDataSocket(87), 4);
    EXPECT_EQ(SendOnDataSocket(0x04030201), 4);
    EXPECT_EQ(third.Receive(8), std::string("\x57\x00\x00\x00\x01\x02\x03\x04", 8));
    EXPECT_EQ(first.Pending(), "");
    EXPECT_EQ(second.Pending(), "");
    EXPECT_FALSE(first.ClosedByPeer(std::chrono::milliseconds(20)));
    EXPECT_FALSE(second.ClosedByPeer(std::chrono::milliseconds(20)));
    EXPECT_TRUE(host::RecordedCalls("closesocket").empty());
    EXPECT_EQ(Debug(), "");
}

// A client that only means to receive may close its sending side: it keeps
// getting results.
TEST_F(DataSocketTest, AClientThatClosesItsSendingSideStillGetsResults) {
    Start();
    auto client = Connect();
    SOCKET held = ReadDataSocket();
    client.ShutdownSend();
    EXPECT_FALSE(client.ClosedByPeer(std::chrono::milliseconds(200))) << "the service closed it";
    EXPECT_EQ(SendOnDataSocket(87), 4);
    EXPECT_EQ(client.Receive(4), std::string("\x57\x00\x00\x00", 4));
    EXPECT_EQ(ReadDataSocket(), held);
    EXPECT_TRUE(host::RecordedCalls("closesocket").empty());
}

TEST_F(DataSocketTest, AClientThatResetsIsReleasedAtOnceAndResultsThenFailQuietly) {
    Start();
    auto client = Connect();
    SOCKET held = ReadDataSocket();
    client.Reset();
    ASSERT_TRUE(WaitUntil([] { return host::RecordedCalls("closesocket").size() == 1; }));
    EXPECT_EQ(host::RecordedCalls("closesocket")[0].args, std::to_string(held));
    EXPECT_EQ(SendOnDataSocket(87), SOCKET_ERROR);
    EXPECT_TRUE(host::RecordedCalls("send").empty());
}

// A client that has closed looks, until something is sent to it, like one
// that closed only its sending side: it is released by the first send that
// fails.
TEST_F(DataSocketTest, AClientThatClosesIsReleasedByTheFirstSendThatFails) {
    Start();
    auto client = Connect();
    SOCKET held = ReadDataSocket();
    client.Close();
    ASSERT_TRUE(WaitUntil([] { return SendOnDataSocket(87) == SOCKET_ERROR; }));
    ASSERT_TRUE(WaitUntil([] { return host::RecordedCalls("closesocket").size() == 1; }));
    EXPECT_EQ(host::RecordedCalls("closesocket")[0].args, std::to_string(held));
    EXPECT_EQ(ReadDataSocket(), INVALID_SOCKET);
    std::size_t sends = host::RecordedCalls("send").size();
    EXPECT_EQ(SendOnDataSocket(87), SOCKET_ERROR);
    EXPECT_EQ(host::RecordedCalls("send").size(), sends + 1) << "sent nowhere, as with no connection";
    EXPECT_EQ(host::RecordedCalls("send").back().args.rfind(std::to_string(INVALID_SOCKET) + ",", 0), 0u);
}

// A client that never reads its results is dropped within the send bound
// instead of holding up the control thread for good.
TEST_F(DataSocketTest, AClientThatNeverReadsIsDroppedWithinTheSendBound) {
    Start();
    const int descriptors = host::OpenDescriptorCount();
    auto client = Connect(4096);
    host::SetRecordCalls(false);
    struct Outcome {
        std::size_t results = 0;
        int last = 4;
        std::chrono::steady_clock::duration longest{};
    };
    auto sending = std::async(std::launch::async, [] {
        Outcome o;
        while (o.last == 4 && o.results < 50'000'000) {
            auto started = std::chrono::steady_clock::now();
            o.last = SendOnDataSocket(0x04030201);
            o.longest = std::max(o.longest, std::chrono::steady_clock::now() - started);
            ++o.results;
        }
        return o;
    });
    if (sending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the results are held up by a client that does not read";
        client.Reset();
        sending.wait();
        return;
    }
    Outcome o = sending.get();
    EXPECT_NE(o.last, 4) << o.results << " results went";
    std::cout << "[ stalled  ] dropped after " << o.results << " results, the longest send took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(o.longest).count() << " ms\n";
    // One send bound, twice at most when the send still moved a little.
    EXPECT_LT(o.longest, std::chrono::milliseconds(2500));
    EXPECT_EQ(ReadDataSocket(), INVALID_SOCKET);
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_TRUE(WaitUntil([&] { return host::OpenDescriptorCount() == descriptors + 1; }))
        << "the service's side is closed; the client's is still open";
}

TEST_F(DataSocketTest, AFailedAcceptLeavesNoDataSocket) {
    Start();
    auto client = Connect();
    EXPECT_NE(ReadDataSocket(), INVALID_SOCKET);
    host::FailCall("accept", 1, WSAEINVAL);  // the listener is already waiting in the previous accept
    host::LoopbackClient next(DataPort);
    ASSERT_TRUE(WaitUntil([] { return Debug() == "accept failed with error: 10022\n"; }));
    EXPECT_EQ(ReadDataSocket(), INVALID_SOCKET);
    EXPECT_EQ(SendOnDataSocket(87), SOCKET_ERROR);
    EXPECT_EQ(client.Pending(), "");
}

class DeviceManagerEndpoints : public HostTest {};

TEST_F(DeviceManagerEndpoints, TheManagerStartsTheSubscriberListenerAndCreatesAnEmptyDataOut) {
    std::filesystem::current_path(Root());
    std::ofstream(Root() / "DataOut") << "left from an earlier run";
    DeviceManager manager;
    auto opens = host::RecordedCalls("CreateFileW");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args, "DataOut, 0x40000000, 0, null, 2, 0x80, null");
    EXPECT_NE(DataOutHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::filesystem::file_size(Root() / "DataOut"), 0u);
    // Held without sharing: nobody else opens it while the service runs.
    EXPECT_EQ(platform::CreateFileW(L"DataOut", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);

    ASSERT_TRUE(WaitUntil([] { return !host::RecordedCalls("accept").empty(); }));
    host::LoopbackClient subscriber(SubscriberPort);
    ASSERT_TRUE(subscriber.Connected());
    ASSERT_TRUE(WaitUntil([] { return SubscriberList().Size() == 1; }));
    Notify("frame");
    EXPECT_EQ(subscriber.Receive(5), "frame");
}

}  // namespace
}  // namespace kestrane
