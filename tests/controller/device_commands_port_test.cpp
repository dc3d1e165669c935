// What name-channel and data-socket clients receive from the commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "../net/net_support.h"
#include "command_support.h"
#include "device_files.h"
#include "net/endpoints.h"
#include "platform/host/sockets/sockets_control.h"

namespace kestrane {
namespace {

using testing::CommandTest;
using testing::DeviceFile;
using testing::StandardDevice;
using testing::WaitUntil;

class ClientsOfCommands : public CommandTest {
protected:
    static void StartEndpoints() {
        StartNameChannel();
        StartDataSocketListener();
        ASSERT_TRUE(WaitUntil([] { return host::LoopbackClient(19999).Connected(); }));
        ASSERT_TRUE(WaitUntil([] { return host::LoopbackClient(20000).Connected(); }));
        // The name-channel probe is listed, and gone again.
        ASSERT_TRUE(WaitUntil([] { return NameClientList().Appended() >= 1 && NameClientList().Size() == 0; }));
    }
    // A name-channel client, once listed.
    static std::unique_ptr<host::LoopbackClient> NameClient(int receiveBuffer = 0) {
        std::size_t before = NameClientList().Appended();
        auto client = std::make_unique<host::LoopbackClient>(19999, receiveBuffer);
        EXPECT_TRUE(WaitUntil([before] { return NameClientList().Appended() > before; }));
        return client;
    }
    static std::size_t Active() {
        std::size_t n = 0;
        NameClientList().ForEach([&](ClientEntry& e) { n += e.Active.load() != 0; });
        return n;
    }
};

TEST_F(ClientsOfCommands, DeviceNamesGoToEveryActiveNameClientThenEnd) {
    StartEndpoints();
    Connect(DeviceFile({StandardDevice("alpha", "c0ffee00a1b2"), StandardDevice("beta", "c0ffee00a1b3")}));
    auto first = NameClient();
    auto inactive = NameClient();
    auto third = NameClient();
    auto gone = NameClient();
    gone->Close();
    ASSERT_TRUE(WaitUntil([] { return NameClientList().Size() == 3; }));  // a client that has gone is taken out
    // An entry found gone is inactive until its thread takes it out: held so here.
    int seen = 0;
    NameClientList().ForEach([&](ClientEntry& e) {
        if (seen++ == 1) e.Active.store(0);
    });
    ClearDebug();

    Send(133);
    EXPECT_EQ(first->Receive(12), "alphabetaEND");
    EXPECT_EQ(third->Receive(12), "alphabetaEND");
    EXPECT_EQ(inactive->Receive(1, std::chrono::milliseconds(100)), "");
    std::string debug = Debug();
    std::size_t ends = 0;
    for (std::size_t at = debug.find("sending end"); at != std::string::npos; at = debug.find("sending end", at + 1)) ++ends;
    EXPECT_EQ(ends, 3u);  // every listed entry, active or not
    EXPECT_EQ(Log(), (std::vector<std::string>{"sending Names", "alpha", "beta"}));
}

TEST_F(ClientsOfCommands, WithNoConnectedDeviceClientsGetOnlyEnd) {
    StartEndpoints();
    Connect(DeviceFile({}));
    auto client = NameClient();
    Send(133);
    EXPECT_EQ(client->Receive(3), "END");
    EXPECT_EQ(Log(), std::vector<std::string>{"sending Names"});
}

TEST_F(ClientsOfCommands, ANameIsSentUpToACharacterWhoseLowByteIsZero) {
    StartEndpoints();
    Connect(DeviceFile({StandardDevice("ab\u0100cd", "c0ffee00a1b2")}));
    auto client = NameClient();
    Send(133);
    EXPECT_EQ(client->Receive(5), "abEND");
}

// A client that sends names and never reads the replies: its own thread ends
// up stuck in a reply, holding the client. The name list does not wait for
// it beyond its bound, so the control codes after it go through.
TEST_F(ClientsOfCommands, ANameClientThatNeverReadsDoesNotHoldUpTheNameList) {
    StartEndpoints();
    Connect(DeviceFile({StandardDevice("alpha", "c0ffee00a1b2"), StandardDevice("beta", "c0ffee00a1b3")}));
    host::SetRecordCalls(false);
    auto reading = NameClient();
    auto stalled = NameClient(4096);
    std::atomic<std::size_t> fed{0};
    // Sends until the service drops it.
    auto feeding = std::async(std::launch::async, [&] {
        const std::string name(1024, 'n');
        while (stalled->Send(name))
            if (fed.fetch_add(1) % 10000 == 0) ClearDebug();
    });
    // Once nothing has moved for a while, the service has most likely stopped
    // reading it: a reply cannot go.
    std::size_t seen = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::size_t now = fed.load();
            bool still = now == seen && now != 0;
            seen = now;
            if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(150));
            return still;
        },
        std::chrono::seconds(60)));

    auto started = std::chrono::steady_clock::now();
    auto names = std::async(std::launch::async, [] { Send(133); });
    bool back = names.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto took = std::chrono::steady_clock::now() - started;
    if (!back) {
        ADD_FAILURE() << "code 133 is held up by a client that does not read";
        stalled->ShutdownSend();  // frees the feeder, and whatever waits on the stalled client
        stalled->Reset();
        names.wait();
    }
    if (feeding.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the service keeps a client that never reads";
        stalled->ShutdownSend();
    }
    feeding.wait();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(reading->Receive(12), "alphabetaEND");
    EXPECT_TRUE(WaitUntil([] { return NameClientList().Size() == 1; }));
}

TEST_F(ClientsOfCommands, ReadResultsGoToTheLatestDataConnectionOnly) {
    StartEndpoints();
    Connect(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2", R"("battery":87,"otaInfo":"0000000000000201")")}));
    host::LoopbackClient first(20000), second(20000), third(20000);
    ASSERT_TRUE(first.Connected() && second.Connected() && third.Connected());
    ASSERT_TRUE(WaitUntil([&] { return host::PeerPort(ReadDataSocket()) == third.LocalPort(); }));
    SetTargetDeviceName("Ring-A1");
    Send(148);
    Send(149);
    EXPECT_EQ(third.Receive(8), std::string("\x57\x00\x00\x00\x02\x01\x00\x00", 8));
    EXPECT_EQ(first.Pending(), "");
    EXPECT_EQ(second.Pending(), "");
}

}  // namespace
}  // namespace kestrane
