// Text a device or a peer chooses (a device's name, a subscriber's bytes)
// reaches terminals and the debug log as text: escape sequences in it neither
// retitle nor clear a terminal, and line ends in it cannot forge a log line.
#include <gtest/gtest.h>

#include <sstream>

#include "service_on_devices.h"

namespace kestrane::e2e {
namespace {

const std::string Hostile = "Ring\x1b]0;owned\x07\x1b[2J";
const std::string HostileShown = "Ring\\x1B]0;owned\\x07\\x1B[2J";

class DeviceText : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(TakeFixedPorts());
        WriteDevices(R"({"devices": [
            {"name": "Ring\u001b]0;owned\u0007\u001b[2J", "address": "c0ffee00a1b2", "layout": "standard"}]})");
        ASSERT_EQ(Service({"-install"}).status, 0);
        ASSERT_EQ(Sc({"start", "KestraneService"}).status, 0);
        Client framed(20002);  // waits until the listener is up
        ASSERT_TRUE(framed.Connected());
    }
    void TearDown() override {
        Sc({"stop", "KestraneService"});
        HostRootTest::TearDown();
    }
};

TEST_F(DeviceText, BlesimListShowsAHostileNameEscaped) {
    Result r = Blesim({"list"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out, "c0ffee00a1b2 " + HostileShown + " present\n");
}

TEST_F(DeviceText, MonitorShowsAHostileNameEscaped) {
    Result r = e2e::Run(Monitor, {"--seconds", "1.3"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    // The table's name column is cut to fit 80 columns: the escapes show.
    EXPECT_NE(r.out.find(HostileShown.substr(0, 10)), std::string::npos) << r.out;
}

TEST_F(DeviceText, ASubscribersBytesCannotStartALineOfTheDebugLog) {
    Client subscriber(20001);
    ASSERT_TRUE(subscriber.Connected());
    ASSERT_TRUE(LoggedAtLeast("\n Listen data started", 1));
    subscriber.Send("bye\n12:00:00 FORGED\x1b[2J");
    ASSERT_TRUE(LoggedAtLeast("FORGED", 1));
    const std::string log = ReadFile(Root() / "debug.log");
    EXPECT_NE(log.find("\nbye\\x0A12:00:00 FORGED\\x1B[2J"), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("12:00:00", 0), 0u) << line;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "the device's name is escaped in the log too";
}

}  // namespace
}  // namespace kestrane::e2e
