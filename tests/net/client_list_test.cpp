#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "net/endpoints.h"
#include "net_support.h"
#include "platform/host/sockets/sockets_control.h"

namespace kestrane {
namespace {

using testing::Entries;
using testing::HostTest;

TEST(ClientListTest, AWalkDuringAppendsSeesWholeEntriesInOrderThatNeverMove) {
    ClientList list;
    constexpr SOCKET Count = 20000;
    std::atomic<bool> done{false};
    std::thread appender([&] {
        for (SOCKET s = 0; s < Count; ++s) list.Append(s);
        done = true;
    });
    std::vector<ClientEntry*> first;
    while (!done) {
        SOCKET expected = 0;
        std::vector<ClientEntry*> seen;
        list.ForEach([&](ClientEntry& e) {
            EXPECT_EQ(e.Socket, expected++);
            EXPECT_EQ(e.Active.load(), 1u);
            seen.push_back(&e);
        });
        for (std::size_t i = 0; i < first.size() && i < seen.size(); ++i) ASSERT_EQ(first[i], seen[i]);
        if (seen.size() > first.size()) first = seen;
    }
    appender.join();
    EXPECT_EQ(list.Size(), Count);
    EXPECT_EQ(Entries(list).size(), Count);
}

TEST(TargetDeviceNameTest, KeepsAtMostSevenBytesAndReadersSeeOnlyWholeValues) {
    SetTargetDeviceName("ABCDEFGHIJ");
    EXPECT_EQ(ReadTargetDeviceName(), "ABCDEFG");
    SetTargetDeviceName(std::string("a\0b", 3));
    EXPECT_EQ(ReadTargetDeviceName(), std::string("a\0b", 3));
    SetTargetDeviceName("");
    EXPECT_EQ(ReadTargetDeviceName(), "");

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (const char* name : {"Ring-A1", "Odd", "\xff\xfe\xfd\xfc\xfb\xfa\xf9"})
        writers.emplace_back([&stop, name] {
            while (!stop) SetTargetDeviceName(name);
        });
    for (int i = 0; i < 100000; ++i) {
        std::string seen = ReadTargetDeviceName();
        ASSERT_TRUE(seen == "" || seen == "Ring-A1" || seen == "Odd" || seen == "\xff\xfe\xfd\xfc\xfb\xfa\xf9")
            << seen;
    }
    stop = true;
    for (auto& w : writers) w.join();
}

// A connection over a listener on a free port, through the seam.
class ConnectionTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        WSADATA data{};
        ASSERT_EQ(platform::WSAStartup(MAKEWORD(2, 2), &data), 0);
        listening_ = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ADDRINFOA hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        PADDRINFOA found = nullptr;
        ASSERT_EQ(platform::getaddrinfo(nullptr, "0", &hints, &found), 0);
        ASSERT_EQ(platform::bind(listening_, found->ai_addr, static_cast<int>(found->ai_addrlen)), 0);
        platform::freeaddrinfo(found);
        ASSERT_EQ(platform::listen(listening_, SOMAXCONN), 0);
        SOCKADDR local{};
        int length = sizeof local;
        ASSERT_EQ(platform::getsockname(listening_, &local, &length), 0);
        port_ = static_cast<unsigned short>((static_cast<unsigned char>(local.sa_data[0]) << 8) |
                                            static_cast<unsigned char>(local.sa_data[1]));
    }
    SOCKET Accept() { return platform::accept(listening_, nullptr, nullptr); }

    SOCKET listening_ = INVALID_SOCKET;
    unsigned short port_ = 0;
};

TEST_F(ConnectionTest, AReleasedConnectionIsClosedOnceAndNeverSentOnAgain) {
    host::LoopbackClient client(port_);
    ClientEntry entry(Accept());
    ASSERT_NE(entry.Socket, INVALID_SOCKET);

    // Senders on several threads while the connection is released: every
    // frame arrives whole, and no send reaches the socket after it is closed.
    constexpr std::size_t FrameSize = 300;
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (char letter : {'a', 'b', 'c', 'd'})
        senders.emplace_back([&, letter] {
            const std::string frame(FrameSize, letter);
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) entry.Send(frame);
        });
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let some sends through first
    entry.Release();
    entry.Release();
    for (auto& s : senders) s.join();

    auto calls = host::RecordedCalls();
    std::size_t closes = 0, sendsAfterClose = 0, sends = 0;
    for (const auto& c : calls) {
        if (c.call == "closesocket") ++closes;
        else if (c.call == "send") (closes ? sendsAfterClose : sends)++;
    }
    EXPECT_EQ(closes, 1u);
    EXPECT_EQ(sendsAfterClose, 0u);
    std::string arrived = client.Receive(sends * FrameSize);
    ASSERT_EQ(arrived.size(), sends * FrameSize);
    for (std::size_t at = 0; at < arrived.size(); at += FrameSize)
        ASSERT_EQ(arrived.substr(at, FrameSize), std::string(FrameSize, arrived[at])) << "frame at " << at;
    EXPECT_TRUE(client.ClosedByPeer());

    EXPECT_FALSE(entry.Open());
    EXPECT_EQ(entry.Send("x"), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), WSAENOTCONN);
}

TEST_F(ConnectionTest, AFailedSendToANameClientClearsItsActiveFlag) {
    host::LoopbackClient client(port_);
    ClientEntry entry(Accept());
    EXPECT_EQ(SendToNameClient(entry, "Ring-A1"), 7);
    EXPECT_EQ(entry.Active.load(), 1u);
    host::FailCall("send", 1, WSAECONNRESET);
    EXPECT_EQ(SendToNameClient(entry, "END"), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(entry.Active.load(), 0u);
    EXPECT_EQ(client.Receive(7), "Ring-A1");
    entry.Release();
}

}  // namespace
}  // namespace kestrane
