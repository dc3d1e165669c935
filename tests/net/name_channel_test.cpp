#include <gtest/gtest.h>

#include <string>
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
    host::LoopbackClient Connect() {
        std::size_t before = NameClientList().Size();
        host::LoopbackClient client(NamePort);
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(WaitUntil([&] { return NameClientList().Size() == before + 1; }));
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

TEST_F(NameChannel, AFailedReceiveEndsOnlyThatConnectionAndLeavesItsEntryInactive) {
    auto healthy = Connect();
    EXPECT_EQ(Ask(healthy, "Ring-A1"), "acce");
    // Once the healthy thread waits in its second receive, the next one is the new client's.
    ASSERT_TRUE(WaitUntil([] { return host::RecordedCalls("recv").size() == 2; }));
    host::FailCall("recv", 1, WSAECONNRESET);
    auto broken = Connect();
    auto entries = Entries(NameClientList());
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return entries[1]->Active.load() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return !entries[1]->Open(); }));
    EXPECT_NE(Debug().find("Read Error"), std::string::npos);

    EXPECT_EQ(Ask(healthy, "Ring-B2"), "acce");
    EXPECT_EQ(ReadTargetDeviceName(), "Ring-B2");
    EXPECT_EQ(entries[0]->Active.load(), 1u);
    EXPECT_EQ(NameClientList().Size(), 2u);
}

TEST_F(NameChannel, AClientThatClosesEndsItsThreadWithoutTouchingTheName) {
    SetTargetDeviceName("Ring-A1");
    auto client = Connect();
    ClientEntry* entry = Entries(NameClientList()).back();
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return !entry->Open(); }));
    EXPECT_EQ(entry->Active.load(), 0u);
    EXPECT_EQ(ReadTargetDeviceName(), "Ring-A1");
    EXPECT_EQ(Debug(), "Connection to name" "Read Error");
    // One receive saw the close; the thread did not go round again.
    EXPECT_EQ(host::RecordedCalls("recv").size(), 1u);
    EXPECT_EQ(host::RecordedCalls("closesocket").size(), 1u);
    EXPECT_EQ(host::RecordedCalls("closesocket")[0].args, std::to_string(entry->Socket));
}

TEST_F(NameChannel, DeviceNamesReachActiveClientsAndAFailedSendMarksTheEntry) {
    auto first = Connect();
    auto second = Connect();
    auto entries = Entries(NameClientList());
    host::FailCall("send", 2, WSAECONNRESET);
    std::vector<int> results;
    NameClientList().ForEach([&](ClientEntry& e) {
        if (e.Active.load()) results.push_back(SendToNameClient(e, "Ring-A1"));
    });
    EXPECT_EQ(results, (std::vector<int>{7, SOCKET_ERROR}));
    EXPECT_EQ(entries[0]->Active.load(), 1u);
    EXPECT_EQ(entries[1]->Active.load(), 0u);
    EXPECT_EQ(first.Receive(7), "Ring-A1");
    // The connection's thread reads on all the same.
    EXPECT_EQ(Ask(second, "Odd"), "acce");
    EXPECT_EQ(ReadTargetDeviceName(), "Odd");
}

}  // namespace
}  // namespace kestrane
