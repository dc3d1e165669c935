// However many peers connect, each port holds a bounded number of
// connections: one more is closed without a byte, and those already there go on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

struct LimitedPort {
    const char* what;
    unsigned short port;
    void (*start)();
};

class ConnectionLimit : public HostTest, public ::testing::WithParamInterface<LimitedPort> {};

TEST_P(ConnectionLimit, AConnectionBeyondThePortsLimitIsClosedAndTheOthersStay) {
    GetParam().start();
    ASSERT_TRUE(WaitUntil([] { return host::RecordedCalls("accept").size() == 1; }));
    std::vector<std::unique_ptr<host::LoopbackClient>> held;
    for (std::size_t i = 0; i < ConnectionsPerPort; ++i) {
        held.push_back(std::make_unique<host::LoopbackClient>(GetParam().port));
        ASSERT_TRUE(held.back()->Connected());
    }
    // Every one of them accepted, and the listener waiting for the next.
    ASSERT_TRUE(WaitUntil([] { return host::RecordedCalls("accept").size() == ConnectionsPerPort + 1; }));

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

INSTANTIATE_TEST_SUITE_P(Ports, ConnectionLimit,
                         ::testing::Values(LimitedPort{"name channel", 19999, StartNameChannel},
                                           LimitedPort{"data socket", 20000, StartDataSocketListener},
                                           LimitedPort{"subscribers", 20001, StartSubscriberListener}),
                         testing::CaseName());

}  // namespace
}  // namespace kestrane
