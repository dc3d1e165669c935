// However many peers connect, each port holds a bounded number of
// connections: one more is closed without a byte, and those already there go
// on. Connections cost no thread each.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/framed_stream.h"

#include "host_fixture.h"
#include "net/endpoints.h"
#include "net_support.h"
#include "platform/host/sockets/sockets_control.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

using testing::HostTest;
using testing::WaitUntil;

struct LimitedPort {
    const char* what;
    unsigned short port;
    void (*start)();
    int threadsEach;  // a framed client has a writer of its own
};

class ConnectionLimit : public HostTest, public ::testing::WithParamInterface<LimitedPort> {};

// Threads of this process now.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "Threads:") {
            int n = 0;
            status >> n;
            return n;
        }
    return -1;
}

TEST_P(ConnectionLimit, AConnectionBeyondThePortsLimitIsClosedAndTheOthersStay) {
    constexpr std::size_t Limit = 64;
    SetConnectionsPerPort(Limit);
    GetParam().start();
    ASSERT_TRUE(WaitUntil([] { return host::RecordedCalls("listen").size() == 1; }));
    std::vector<std::unique_ptr<host::LoopbackClient>> held;
    for (std::size_t i = 0; i < Limit; ++i) {
        held.push_back(std::make_unique<host::LoopbackClient>(GetParam().port));
        ASSERT_TRUE(held.back()->Connected());
    }
    // Every one of them accepted.
    ASSERT_TRUE(WaitUntil([] { return host::RecordedCalls("accept").size() == Limit; }));

    host::LoopbackClient beyond(GetParam().port);
    ASSERT_TRUE(beyond.Connected());
    EXPECT_TRUE(beyond.ClosedByPeer(std::chrono::seconds(5)));
    EXPECT_EQ(beyond.Pending(), "");
    // Nobody has left since: the next is refused without waiting again.
    host::LoopbackClient next(GetParam().port);
    ASSERT_TRUE(next.Connected());
    EXPECT_TRUE(next.ClosedByPeer(std::chrono::milliseconds(500)));
    EXPECT_FALSE(held.front()->ClosedByPeer(std::chrono::milliseconds(50)));
    EXPECT_FALSE(held.back()->ClosedByPeer(std::chrono::milliseconds(50)));
}

TEST_P(ConnectionLimit, HeldConnectionsCostTheServiceNoReadingThreadEach) {
    GetParam().start();
    ASSERT_TRUE(WaitUntil([] { return host::RecordedCalls("listen").size() == 1; }));
    std::vector<std::unique_ptr<host::LoopbackClient>> held;
    held.push_back(std::make_unique<host::LoopbackClient>(GetParam().port));
    ASSERT_TRUE(WaitUntil([] { return host::RecordedCalls("accept").size() >= 1; }));
    const int before = ThreadCount();
    constexpr std::size_t More = 200;
    for (std::size_t i = 0; i < More; ++i) {
        held.push_back(std::make_unique<host::LoopbackClient>(GetParam().port));
        ASSERT_TRUE(held.back()->Connected());
    }
    ASSERT_TRUE(WaitUntil([] { return host::RecordedCalls("accept").size() >= More + 1; }));
    EXPECT_LE(ThreadCount(), before + GetParam().threadsEach * static_cast<int>(More) + 2)
        << "threads before " << before << " with one connection";
}

INSTANTIATE_TEST_SUITE_P(Ports, ConnectionLimit,
                         ::testing::Values(LimitedPort{"name channel", 19999, StartNameChannel, 0},
                                           LimitedPort{"data socket", 20000, StartDataSocketListener, 0},
                                           LimitedPort{"subscribers", 20001, StartSubscriberListener, 0},
                                           LimitedPort{"framed stream", 20002, framed::StartFramedStreamListener, 1}),
                         testing::CaseName());

}  // namespace
}  // namespace kestrane
