// The service against peers that hold every connection they can: its
// descriptor limit, the per-port caps derived from it, and the control codes
// that must still be answered. These bind the service's fixed ports.
#include <gtest/gtest.h>

#include <memory>

#include "programs.h"

namespace kestrane::e2e {
namespace {

const std::string Devices = R"({ "devices": [
  { "name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard", "battery": 87 }
] })";

// CPU time (user and system) the process has used so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stol(field);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// "soft hard" of the process's "Max open files".
std::string OpenFilesLimit(pid_t pid) {
    std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream words(line.substr(14));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " " + hard;
    }
    return {};
}

std::size_t OpenDescriptors(pid_t pid) {
    std::error_code ignored;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         it != fs::directory_iterator(); it.increment(ignored))
        ++count;
    return count;
}

class DescriptorLimit : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(TakeFixedPorts());
        WriteDevices(Devices);
        ASSERT_EQ(Service({"-install"}).status, 0);
    }

    // Starts the service under `soft`:`hard` descriptors, as a unit or a
    // shell would hand them down.
    pid_t StartWithLimit(int soft, int hard) {
        Result r = e2e::Run("/usr/bin/prlimit", {"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
                                            Program("kestrane-sc"), "start", "KestraneService"});
        EXPECT_EQ(r.out, "STATE: 4 RUNNING\n") << r;
        return NotePid();
    }

    // A kestrane-sc command and how long it took to answer.
    std::pair<Result, Clock::duration> Timed(const std::vector<std::string>& args) {
        auto started = Clock::now();
        Result r = Sc(args);
        return {r, Clock::now() - started};
    }
};

TEST_F(DescriptorLimit, TheServiceRaisesItsSoftLimitToTheHardOne) {
    pid_t pid = StartWithLimit(1024, 4096);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(OpenFilesLimit(pid), "4096 4096");
}

TEST_F(DescriptorLimit, ControlCodesAreAnsweredWhilePeersHoldEveryConnectionTheCapsAllow) {
    // 256 in all, far fewer than the peers below: without caps that leave a
    // reserve, accepting takes the last descriptor and the control channel
    // can take no connection.
    constexpr int Limit = 256;
    pid_t pid = StartWithLimit(Limit, Limit);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(OpenFilesLimit(pid), "256 256");
    std::vector<std::unique_ptr<Client>> peers;
    for (int port : {19999, 20000, 20001, 20002})
        for (int i = 0; i < 100; ++i) peers.push_back(std::make_unique<Client>(port));
    // Let the ports take what their caps allow and turn the rest away.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(OpenDescriptors(pid), static_cast<std::size_t>(Limit) - 32) << "no descriptors kept in reserve";

    // Idle peers cost no CPU: nothing spins on a listener that cannot accept.
    auto before = CpuTime(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(CpuTime(pid) - before, std::chrono::milliseconds(100)) << "the service spins while its peers idle";

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string answer;
    };
    const Case cases[] = {
        {"interrogate", {"control", "KestraneService", "4"}, "STATE: 4 RUNNING\n"},
        {"a device code", {"control", "KestraneService", "133"}, "STATE: 4 RUNNING\n"},
        {"stop", {"stop", "KestraneService"}, "STATE: 1 STOPPED\n"},
    };
    for (const Case& c : cases) {
        auto [result, took] = Timed(c.args);
        EXPECT_EQ(result.out, c.answer) << c.what << ": " << result;
        EXPECT_LT(took, std::chrono::seconds(1)) << c.what;
    }
    // Running out, should it happen, is one line an episode, not one a retry.
    const std::string log = ReadFile(Root() / "debug.log");
    std::size_t exhausted = 0;
    for (auto at = log.find("failed with error: 10024"); at != std::string::npos;
         at = log.find("failed with error: 10024", at + 1))
        ++exhausted;
    EXPECT_LE(exhausted, 4u) << "failures to accept are logged once an episode";
}

}  // namespace
}  // namespace kestrane::e2e
