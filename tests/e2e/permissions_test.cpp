// What the host root lets others do: under a permissive umask the service's
// sockets, logs and folders are still its owner's alone, and a caller refused
// by the control socket hears "access denied".
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "programs.h"

namespace kestrane::e2e {
namespace {

class Permissions : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(TakeFixedPorts());
        // A root the programs make themselves, under a umask that lets the
        // group write.
        root_ = Root() / "made-by-the-service";
        ::setenv("KESTRANE_HOST_ROOT", root_.c_str(), 1);
        previous_ = ::umask(002);
        ASSERT_EQ(Service({"-install"}).status, 0);
        std::ofstream(root_ / "ble-devices.json")
            << R"({ "devices": [ { "name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard" } ] })";
    }
    void TearDown() override {
        ::umask(previous_);
        Sc({"stop", "KestraneService"});
        HostRootTest::TearDown();
    }
    static unsigned Mode(const fs::path& path) {
        struct stat s {};
        return ::lstat(path.c_str(), &s) == 0 ? s.st_mode & 07777 : 01000000;
    }

    fs::path root_;
    mode_t previous_ = 022;
};

TEST_F(Permissions, SocketsLogsAndFoldersAreTheOwnersAloneWhateverTheUmask) {
    Result start = Sc({"start", "KestraneService"});
    ASSERT_EQ(start.out, "STATE: 4 RUNNING\n") << start;
    Client subscriber(20001);
    ASSERT_TRUE(subscriber.Connected());
    subscriber.Send("hello\n");
    ASSERT_EQ(Sc({"control", "KestraneService", "4"}).out, "STATE: 4 RUNNING\n");
    const fs::path service = root_ / "services" / "KestraneService";
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!fs::exists(root_ / "debug.log") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    struct Case {
        const char* what;
        fs::path path;
        unsigned mode;
    };
    const Case cases[] = {
        {"the host root", root_, 0700},
        {"the services folder", root_ / "services", 0700},
        {"the service's folder", service, 0700},
        {"drive C:", root_ / "drive_c", 0700},
        {"the control socket", service / "control.sock", 0600},
        {"the device socket", root_ / "ble.sock", 0600},
        {"the debug log", root_ / "debug.log", 0600},
        {"the event log", root_ / "eventlog.jsonl", 0600},
        {"the service's output", service / "output.log", 0600},
        {"the status reports", service / "status.jsonl", 0600},
    };
    for (const Case& c : cases) EXPECT_EQ(Mode(c.path), c.mode) << std::oct << c.what << " " << c.path;
}

TEST_F(Permissions, AControlConnectionTheSocketRefusesReportsAccessDenied) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root to act as another user";
    Result start = Sc({"start", "KestraneService"});
    ASSERT_EQ(start.out, "STATE: 4 RUNNING\n") << start;
    // A root documented as readable by others: they see the service, but its
    // control socket stays the owner's.
    const fs::path service = root_ / "services" / "KestraneService";
    for (const fs::path& folder : {Root(), root_, root_ / "services", service}) fs::permissions(folder, fs::perms(0755));
    for (const char* file : {"config.json", "pid", "run.json", "status.jsonl"})
        if (fs::exists(service / file)) fs::permissions(service / file, fs::perms(0644));
    Result other = e2e::Run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", Program("kestrane-sc"),
                                            "control", "KestraneService", "4"});
    EXPECT_EQ(other.out, "ControlService FAILED 5\n") << other;
}

}  // namespace
}  // namespace kestrane::e2e
