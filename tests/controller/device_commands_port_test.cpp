// What name-channel and data-socket clients receive from the commands.
#include <gtest/gtest.h>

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
        ASSERT_TRUE(WaitUntil([] { return NameClientList().Size() >= 1 && Active() == 0; }));
    }
    // A name-channel client, once listed.
    static std::unique_ptr<host::LoopbackClient> NameClient() {
        std::size_t before = NameClientList().Size();
        auto client = std::make_unique<host::LoopbackClient>(19999);
        EXPECT_TRUE(WaitUntil([before] { return NameClientList().Size() > before; }));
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
    std::size_t probes = NameClientList().Size();
    auto first = NameClient();
    auto gone = NameClient();
    auto third = NameClient();
    gone->Close();
    ASSERT_TRUE(WaitUntil([] { return Active() == 2; }));
    ClearDebug();

    Send(133);
    EXPECT_EQ(first->Receive(12), "alphabetaEND");
    EXPECT_EQ(third->Receive(12), "alphabetaEND");
    std::string debug = Debug();
    std::size_t ends = 0;
    for (std::size_t at = debug.find("sending end"); at != std::string::npos; at = debug.find("sending end", at + 1)) ++ends;
    EXPECT_EQ(ends, probes + 3);  // every entry, active or not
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
