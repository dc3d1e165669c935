#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "net/endpoints.h"
#include "net_support.h"
#include "platform/host/sockets/sockets_control.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

using testing::Entries;
using testing::HostTest;
using testing::WaitUntil;

constexpr unsigned short NamePort = 19999;

class NameChannel : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        StartNameChannel();
        ASSERT_TRUE(WaitUntil([] { return !host::RecordedCalls("accept").empty(); }));
    }

    // A client whose entry the listener has appended.
    static host::LoopbackClient Connect(int receiveBuffer = 0) {
        std::size_t before = NameClientList().Appended();
        host::LoopbackClient client(NamePort, receiveBuffer);
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(WaitUntil([&] { return NameClientList().Appended() == before + 1; }));
        return client;
    }

    static std::string Ask(host::LoopbackClient& client, const std::string& bytes) {
        EXPECT_TRUE(client.Send(bytes));
        return client.Receive(4);
    }
};

struct NameCase {
    const char* what;
    std::string sent;
    std::string kept;
};

class NameMessages : public NameChannel, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameMessages, EachMessageIsAnsweredAndSetsTheTargetName) {
    auto client = Connect();
    EXPECT_EQ(Ask(client, GetParam().sent), "acce");
    EXPECT_EQ(ReadTargetDeviceName(), GetParam().kept);
    EXPECT_EQ(Debug(), "Connection to name\n NAME RECIEVED");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameMessages,
    ::testing::Values(NameCase{"ten bytes keep the first seven", "ABCDEFGHIJ", "ABCDEFG"},
                      NameCase{"a short name is kept whole", "Odd", "Odd"},
                      NameCase{"bytes after a zero byte do not count", std::string("AB\0CDEF", 7), "AB"},
                      NameCase{"a leading zero byte empties the name", std::string("\0Ring", 5), ""},
                      NameCase{"bytes are kept unchanged", " rInG\xff-", " rInG\xff-"},
                      NameCase{"a full buffer is one message", std::string(1024, 'x'), "xxxxxxx"}),
    testing::CaseName());

TEST_F(NameChannel, TheLatestMessageWinsWhicheverConnectionItCameOn) {
    auto first = Connect();
    auto second = Connect();
    EXPECT_EQ(Ask(first, "Ring-A1"), "acce");
    EXPECT_EQ(Ask(second, "Ring-B2"), "acce");
    EXPECT_EQ(ReadTargetDeviceName(), "Ring-B2");
    EXPECT_EQ(Ask(first, "Ring-C3"), "acce");
    EXPECT_EQ(ReadTargetDeviceName(), "Ring-C3");
    EXPECT_EQ(NameClientList().Size(), 2u);
}

TEST_F(NameChannel, ANameInTwoPiecesIsTwoMessagesWithTwoReplies) {
    auto client = Connect();
    EXPECT_EQ(Ask(client, "Rin"), "acce");
    EXPECT_EQ(ReadTargetDeviceName(), "Rin");
    EXPECT_EQ(Ask(client, "g-A1"), "acce");
    EXPECT_EQ(ReadTargetDeviceName(), "g-A1");
    EXPECT_EQ(Debug(), "Connection to name\n NAME RECIEVED\n NAME RECIEVED");
}

TEST_F(NameChannel, AFailedReceiveEndsOnlyThatConnectionAndTakesItsEntryOut) {
    auto healthy = Connect();
    EXPECT_EQ(Ask(healthy, "Ring-A1"), "acce");
    // A connection is received from once it has something: the next receive
    // is the new client's.
    SOCKET healthySocket = testing::Snapshot(NameClientList()).at(0).socket;
    host::FailCall("recv", 1, WSAECONNRESET);
    auto broken = Connect();
    ASSERT_TRUE(broken.Send("Ring-C3"));
    ASSERT_TRUE(WaitUntil([] { return NameClientList().Size() == 1; }));
    EXPECT_NE(Debug().find("Read Error"), std::string::npos);
    ASSERT_EQ(host::RecordedCalls("closesocket").size(), 1u);
    EXPECT_NE(host::RecordedCalls("closesocket")[0].args, std::to_string(healthySocket));

    EXPECT_EQ(Ask(healthy, "Ring-B2"), "acce");
    EXPECT_EQ(ReadTargetDeviceName(), "Ring-B2");
    auto listed = testing::Snapshot(NameClientList());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].socket, healthySocket);
    EXPECT_EQ(listed[0].active, 1u);
}

TEST_F(NameChannel, AClientThatClosesEndsItsThreadWithoutTouchingTheName) {
    SetTargetDeviceName("Ring-A1");
    auto client = Connect();
    SOCKET socket = testing::Snapshot(NameClientList()).back().socket;
    client.Close();
    ASSERT_TRUE(WaitUntil([] { return NameClientList().Size() == 0; }));
    EXPECT_EQ(ReadTargetDeviceName(), "Ring-A1");
    EXPECT_EQ(Debug(), "Connection to name" "Read Error");
    // One receive saw the close; the thread did not go round again.
    EXPECT_EQ(host::RecordedCalls("recv").size(), 1u);
    EXPECT_EQ(host::RecordedCalls("closesocket").size(), 1u);
    EXPECT_EQ(host::RecordedCalls("closesocket")[0].args, std::to_string(socket));
}

TEST_F(NameChannel, DeviceNamesReachActiveClientsAndAFailedSendDropsThatClient) {
    auto first = Connect();
    auto second = Connect();
    SOCKET firstSocket = testing::Snapshot(NameClientList()).at(0).socket;
    host::FailCall("send", 2, WSAECONNRESET);
    std::vector<int> results;
    NameClientList().ForEach([&](ClientEntry& e) {
        if (e.Active.load()) results.push_back(SendToNameClient(e, "Ring-A1"));
    });
    EXPECT_EQ(results, (std::vector<int>{7, SOCKET_ERROR}));
    EXPECT_EQ(first.Receive(7), "Ring-A1");
    // Its stream would be torn: its connection ends, and it is taken out.
    EXPECT_TRUE(second.ClosedByPeer());
    ASSERT_TRUE(WaitUntil([] { return NameClientList().Size() == 1; }));
    auto listed = testing::Snapshot(NameClientList());
    EXPECT_EQ(listed[0].socket, firstSocket);
    EXPECT_EQ(listed[0].active, 1u);
    EXPECT_EQ(Ask(first, "Odd"), "acce");
}

// A name client that stops reading is dropped within the bound of the name
// list, and the control thread sending the list is back in time for the
// next control code; the other clients get the whole list.
struct StallCase {
    const char* what;
    bool sendsNamesWithoutReading;  // its replies pile up until one cannot go
    std::size_t nameSize;           // a long name fills a client that does not read
};

class StalledNameClients : public NameChannel, public ::testing::WithParamInterface<StallCase> {
protected:
    // Sends `name` then END to every active client, as the name-list command
    // does, with one deadline for the whole list.
    static void SendList(const std::string& name) {
        auto deadline = NameListDeadline();
        NameClientList().ForEach([&](ClientEntry& e) {
            if (e.Active.load()) SendToNameClient(e, name, deadline);
        });
        NameClientList().ForEach([&](ClientEntry& e) {
            if (e.Active.load()) SendToNameClient(e, "END", deadline);
        });
    }
};

TEST_P(StalledNameClients, AreDroppedWithinTheListsBoundWhileTheOthersGetTheWholeList) {
    const StallCase& c = GetParam();
    host::SetRecordCalls(false);
    auto healthy = Connect();
    SOCKET healthySocket = testing::Snapshot(NameClientList()).at(0).socket;
    auto stalled = Connect(4096);

    std::atomic<std::size_t> fed{0};
    std::future<void> feeding;
    if (c.sendsNamesWithoutReading) {
        // Sends until the service drops it.
        feeding = std::async(std::launch::async, [&] {
            const std::string name(1024, 'n');
            while (stalled.Send(name)) fed.fetch_add(1);
        });
        // Once nothing has moved for a while, the service has most likely
        // stopped reading it: its thread is stuck in a reply.
        std::size_t seen = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::size_t now = fed.load();
                if (now != seen || now == 0) {
                    seen = now;
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    return false;
                }
                return true;
            },
            std::chrono::seconds(30)));
    }

    const std::string name(c.nameSize, 'a');
    auto heard = std::async(std::launch::async, [&] { return healthy.Receive(name.size() + 3, std::chrono::seconds(20)); });
    auto started = std::chrono::steady_clock::now();
    auto list = std::async(std::launch::async, [&] { SendList(name); });
    bool back = list.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto took = std::chrono::steady_clock::now() - started;
    if (!back) {
        ADD_FAILURE() << "the name list is held up by a client that does not read";
        stalled.ShutdownSend();  // frees what the list waits on
        stalled.Reset();
        list.wait();
    }
    // Had its reply not stalled yet when the list went, it does soon after:
    // a client that keeps sending and never reads is dropped all the same.
    if (feeding.valid() && feeding.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the service keeps a client that never reads";
        stalled.ShutdownSend();
    }
    if (feeding.valid()) feeding.wait();

    // The list's bound, and one more send bound: a send that keeps moving a
    // little may take its bound twice.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(heard.get() == name + "END") << "the healthy client's list";
    // (Behind what is still queued for it, which may take a few probes of
    // its closed window to come.)
    EXPECT_TRUE(stalled.ClosedByPeer(std::chrono::seconds(30))) << "the stalled client sees its connection end";
    ASSERT_TRUE(WaitUntil([] { return NameClientList().Size() == 1; }));
    auto listed = testing::Snapshot(NameClientList());
    EXPECT_EQ(listed[0].socket, healthySocket);
    EXPECT_EQ(listed[0].active, 1u);
    EXPECT_EQ(Ask(healthy, "Ring-A1"), "acce");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StalledNameClients,
    ::testing::Values(StallCase{"a client that sends names and never reads the replies", true, 7},
                      StallCase{"a client that never reads a long list", false, 8u << 20}),
    testing::CaseName());

}  // namespace
}  // namespace kestrane
