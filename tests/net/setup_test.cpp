/*
 * Drives the three TCP listeners, the name channel, the data socket and the subscriber listener,
 * through a host socket layer that records each Winsock call and can be told to fail one with a
 * chosen error. Each test arms its faults with host::FailCall and starts a port. It then polls
 * with WaitUntil, because the listener goes on working after its start function returns. Results
 * are read back from the recorded calls, the debug output and the recorded sleeps, which
 * SocketCalls and AcceptsMade filter. The parameterised suites repeat every check on all three
 * ports.
 */
#include <gtest/gtest.h>

#include <optional>

#include <fstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "net/endpoints.h"
#include "net_support.h"
#include "platform/host/sockets/sockets_control.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

using testing::HostTest;
using testing::WaitUntil;

// One listener under test: its name for case titles, its TCP port, and the function that starts
// it.
struct Port {
    const char* name;
    unsigned short number;
    void (*start)();
};
const Port Ports[] = {{"name channel", 19999, StartNameChannel},
                      {"data socket", 20000, StartDataSocketListener},
                      {"subscribers", 20001, StartSubscriberListener}};

// The socket calls in the order made, without the last-error queries.
// The socket calls that went on to do their work (not those a fault failed).
std::vector<std::string> SocketCalls() {
    std::vector<std::string> out;
    // Last-error queries are dropped, and so is every call an injected fault failed. A case's
    // failing call therefore never appears in its expected list.
    for (const auto& c : host::RecordedCalls())
        if (c.call != "WSAGetLastError" && !c.injectedFault) out.push_back(c.call);
    return out;
}

std::size_t AcceptsMade() {
    std::size_t made = 0;
    // Adds one for each accept that no injected fault failed, so the result counts connections
    // actually taken.
    for (const auto& c : host::RecordedCalls("accept")) made += !c.injectedFault;
    return made;
}

using Calls = std::vector<std::string>;

// One setup failure: its title, the port, the Winsock call to fail, the error it returns, the
// exact debug line expected, and the calls expected to have done their work.
struct SetupCase {
    std::string what;
    Port port;
    const char* failing;
    int code;
    std::string line;
    Calls calls;
};

// Six cases per port, one for each setup step from WSAStartup to accept, eighteen in all. Each
// expected list is the steps before the failing one, plus the undoing of what they made. A failed
// WSAStartup leaves nothing, not even WSACleanup, while a failed bind adds closesocket and
// WSACleanup after freeaddrinfo. The address list is freed right after bind, so freeaddrinfo comes
// before listen in the accept case.
std::vector<SetupCase> SetupCases() {
    std::vector<SetupCase> out;
    for (const Port& p : Ports) {
        std::string on = std::string(" on the ") + p.name;
        // The logged number is the Winsock code itself: WSASYSNOTREADY is 10091.
        out.push_back({"WSAStartup" + on, p, "WSAStartup", WSASYSNOTREADY, "WSAStartup failed with error: 10091\n", {}});
        out.push_back({"getaddrinfo" + on, p, "getaddrinfo", WSANO_RECOVERY, "getaddrinfo failed with error: 11003\n",
                       {"WSAStartup", "WSACleanup"}});
        out.push_back({"socket" + on, p, "socket", WSAEMFILE, "socket failed with error: 10024\n",
                       {"WSAStartup", "getaddrinfo", "freeaddrinfo", "WSACleanup"}});
        out.push_back({"bind" + on, p, "bind", WSAEACCES, "bind failed with error: 10013\n",
                       {"WSAStartup", "getaddrinfo", "socket", "freeaddrinfo", "closesocket", "WSACleanup"}});
        out.push_back({"listen" + on, p, "listen", WSAENOBUFS, "listen failed with error: 10055\n",
                       {"WSAStartup", "getaddrinfo", "socket", "bind", "freeaddrinfo", "closesocket", "WSACleanup"}});
        out.push_back({"accept" + on, p, "accept", WSAEINVAL, "accept failed with error: 10022\n",
                       {"WSAStartup", "getaddrinfo", "socket", "bind", "freeaddrinfo", "listen", "closesocket",
                        "WSACleanup"}});
    }
    return out;
}

class SetupFailures : public HostTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupFailures, LogTheirLineUndoWhatWasMadeAndEndTheListener) {
    const SetupCase& c = GetParam();
    // The fault is armed before the start, so the listener's setup already meets it.
    host::FailCall(c.failing, 1, static_cast<std::uint32_t>(c.code));
    c.port.start();
    // The single debug line and the exact call list must hold together; on failure the message
    // prints what was seen.
    ASSERT_TRUE(WaitUntil([&] { return Debug() == c.line && SocketCalls() == c.calls; }))
        << Debug() << " / " << ::testing::PrintToString(SocketCalls());
    // With setup abandoned nothing listens on the port, so a loopback connect must fail.
    host::LoopbackClient client(c.port.number);
    EXPECT_FALSE(client.Connected());
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupFailures, ::testing::ValuesIn(SetupCases()), testing::CaseName());

class Listeners : public HostTest, public ::testing::WithParamInterface<Port> {};

TEST_P(Listeners, ListenOnEveryIpv4AddressAtTheirPortWithTheLargestBacklog) {
    GetParam().start();
    // A recorded accept means setup has finished and the listener is waiting.
    ASSERT_TRUE(WaitUntil([] { return !host::RecordedCalls("accept").empty(); }));
    std::string port = std::to_string(GetParam().number);
    // 0x202 is version 2.2, as MAKEWORD(2, 2) builds it.
    EXPECT_EQ(host::RecordedCalls("WSAStartup")[0].args, "0x202");
    // A null node with flags 1 (AI_PASSIVE), family 2 (AF_INET), type 1 (SOCK_STREAM) and protocol
    // 6 (IPPROTO_TCP) asks for the wildcard IPv4 address of the port.
    EXPECT_EQ(host::RecordedCalls("getaddrinfo")[0].args, "null, " + port + ", {flags 1, family 2, type 1, protocol 6}");
    EXPECT_EQ(host::RecordedCalls("socket")[0].args, "2, 1, 6");
    // The socket handle is listen's first argument; cutting at the first comma takes it, so bind
    // is checked against the same socket.
    std::string s = host::RecordedCalls("listen")[0].args;
    s = s.substr(0, s.find(','));
    EXPECT_EQ(host::RecordedCalls("bind")[0].args, s + ", 0.0.0.0:" + port + ", 16");
    // 2147483647 is the largest int, the backlog expected.
    EXPECT_EQ(host::RecordedCalls("listen")[0].args, s + ", 2147483647");
    // A setup that succeeds logs nothing.
    EXPECT_EQ(Debug(), "");
}

// The service's config as the service manager keeps it, with a listening
// address, for a process started as that service.
void ConfigureListenAddress(const std::filesystem::path& root, const std::string& address) {
    // Writes ListenAddress into root/services/KestraneService/config.json and names the process as
    // that service, so the listener reads the address.
    std::filesystem::create_directories(root / "services" / "KestraneService");
    std::ofstream(root / "services" / "KestraneService" / "config.json")
        << R"({"name": "KestraneService", "parameters": {"ListenAddress": ")" << address << R"("}})";
    setenv("KESTRANE_SERVICE_NAME", "KestraneService", 1);
}

TEST_P(Listeners, AConfiguredListeningAddressIsTheOneBoundTo) {
    ConfigureListenAddress(Root(), "127.0.0.1");
    GetParam().start();
    ASSERT_TRUE(WaitUntil([] { return !host::RecordedCalls("accept").empty(); }));
    // Cleared once the listener has done its setup, so later tests do not run as the service.
    unsetenv("KESTRANE_SERVICE_NAME");
    std::string port = std::to_string(GetParam().number);
    // Flags 5 are AI_PASSIVE plus AI_NUMERICHOST (4), since the node is now a literal address.
    EXPECT_EQ(host::RecordedCalls("getaddrinfo")[0].args,
              "127.0.0.1, " + port + ", {flags 5, family 2, type 1, protocol 6}");
    std::string s = host::RecordedCalls("listen")[0].args;
    s = s.substr(0, s.find(','));
    EXPECT_EQ(host::RecordedCalls("bind")[0].args, s + ", 127.0.0.1:" + port + ", 16");
}

TEST_P(Listeners, APortAlreadyTakenGivesTheBindLineWithAddressInUse) {
    // The test binds and listens on the port itself first, through the same platform layer, so the
    // listener's bind finds the port taken.
    WSADATA data{};
    ASSERT_EQ(platform::WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET taken = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    PADDRINFOA found = nullptr;
    ASSERT_EQ(platform::getaddrinfo(nullptr, std::to_string(GetParam().number).c_str(), &hints, &found), 0);
    ASSERT_EQ(platform::bind(taken, found->ai_addr, static_cast<int>(found->ai_addrlen)), 0);
    platform::freeaddrinfo(found);
    ASSERT_EQ(platform::listen(taken, SOMAXCONN), 0);
    // Forgets these calls so that SocketCalls holds only the listener's.
    host::ClearRecordedCalls();

    GetParam().start();
    // WSACleanup is the last step of an abandoned setup, so its arrival means the listener is
    // done.
    ASSERT_TRUE(WaitUntil([] { return !host::RecordedCalls("WSACleanup").empty(); }));
    // 10048 is WSAEADDRINUSE.
    EXPECT_EQ(Debug(), "bind failed with error: 10048\n");
    EXPECT_EQ(SocketCalls(), (Calls{"WSAStartup", "getaddrinfo", "socket", "bind", "freeaddrinfo", "closesocket",
                                    "WSACleanup"}));
}

TEST_P(Listeners, APassingAcceptFailureIsLoggedAndTheListenerGoesOn) {
    // The first accept fails with a reset connection and the second with no descriptors left;
    // neither may end the listener.
    host::FailCall("accept", 1, WSAECONNRESET);
    host::FailCall("accept", 2, WSAEMFILE);
    GetParam().start();
    ASSERT_TRUE(WaitUntil([] { return AcceptsMade() > 0; }));
    EXPECT_EQ(Debug(), "accept failed with error: 10054\naccept failed with error: 10024\n");
    // Only the descriptor shortage is followed by a pause, one sleep of 100 ms.
    EXPECT_EQ(host::RecordedSleeps(), std::vector<DWORD>{100});
    ClearDebug();
    // Both accepted: the listener went on.
    host::LoopbackClient client(GetParam().number);
    ASSERT_TRUE(client.Connected());
    host::LoopbackClient next(GetParam().number);
    ASSERT_TRUE(next.Connected());
    ASSERT_TRUE(WaitUntil([] { return AcceptsMade() >= 2; }));
    // Nothing was closed or cleaned up: the listening socket stayed open through both failures.
    EXPECT_TRUE(host::RecordedCalls("closesocket").empty());
    EXPECT_TRUE(host::RecordedCalls("WSACleanup").empty());
}

// Descriptors running out last a while: one line for the episode, not one
// per retry, and the listener rests between tries, whether the port has no
// connection (it waits in accept) or has some to serve meanwhile.
void RunOutOfDescriptors(const Port& port, bool holding) {
    // When holding, the connection kept here stays open for the whole episode, so the port has one
    // to serve.
    std::optional<host::LoopbackClient> held;
    // Without holding, five accepts in a row fail from the very first.
    if (!holding) host::FailCall("accept", 1, WSAEMFILE, 5);
    auto started = std::chrono::steady_clock::now();
    port.start();
    // One recorded listen means setup is done; the faults must be armed before the next accept.
    ASSERT_TRUE(WaitUntil([] { return host::RecordedCalls("listen").size() == 1; }));
    if (holding) {
        // The first connection is accepted before the faults are armed. The log is cleared of its
        // lines and the clock restarted, so only the episode is measured.
        held.emplace(port.number);
        ASSERT_TRUE(WaitUntil([] { return AcceptsMade() == 1; }));
        host::ClearCapturedDebugOutput();
        host::FailCall("accept", 1, WSAEMFILE, 5);
        started = std::chrono::steady_clock::now();
    }
    host::LoopbackClient next(port.number);
    ASSERT_TRUE(next.Connected());
    // After the five failures the next accept must take this client: two accepts made in all when
    // one was held, otherwise one.
    ASSERT_TRUE(WaitUntil([&] { return AcceptsMade() == (holding ? 2u : 1u); })) << "the listener gave up";
    // (The name channel also logs each connection it takes.)
    const std::string log = host::CapturedDebugOutput();
    std::size_t lines = 0;
    // Counts every occurrence of the failure text; five failures must give one line.
    for (auto at = log.find("accept failed"); at != std::string::npos; at = log.find("accept failed", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("accept failed with error: 10024\n"), std::string::npos) << log;
    // With nothing to serve the port sleeps (the host records the pauses);
    // with connections it serves them through the pauses.
    if (!holding)
        EXPECT_EQ(host::RecordedSleeps(), std::vector<DWORD>(5, 100));
    else
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400))
            << "five failed tries without a rest between them";
}

TEST_P(Listeners, RunningOutOfDescriptorsWithNoConnectionIsLoggedOnceAndWaitedOut) {
    RunOutOfDescriptors(GetParam(), false);
}

TEST_P(Listeners, RunningOutOfDescriptorsWhileServingConnectionsIsLoggedOnceAndWaitedOut) {
    RunOutOfDescriptors(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Ports, Listeners, ::testing::ValuesIn(Ports),
                         [](const ::testing::TestParamInfo<Port>& info) {
                             // Test names are chosen by port number: 19999, 20000, otherwise
                             // 20001.
                             return std::string(info.param.number == 19999   ? "NameChannel"
                                                : info.param.number == 20000 ? "DataSocket"
                                                                             : "Subscribers");
                         });

}  // namespace
}  // namespace kestrane
