// The installed service at work, driven through its programs and its three
// ports: start, names, subscriptions, notifications, reads, reconnects, stop
// and removal. These bind the service's fixed ports: one test at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "host_fixture.h"
#include "programs.h"

namespace kestrane::e2e {
namespace {

// What kestrane-blesim answers a notify nobody has turned notifications on for.
const std::string NotSubscribed = "not sent: notifications are off (nobody subscribed)\n";

using ::testing::HasSubstr;

const std::string Devices = R"({ "devices": [
  { "name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard", "battery": 87 },
  { "name": "Ring-B2", "address": "c0ffee00a1b3", "layout": "standard", "battery": 42 }
] })";

const std::string Pose = "0100020003000400050006ff";  // x..roll as int16, last one negative

Bytes Frame(const std::string& valueHex, std::uint16_t index) {
    Bytes frame = HexBytes(valueHex);
    frame.push_back(static_cast<std::uint8_t>(index & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(index >> 8));
    return frame;
}

class ServiceSession : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(TakeFixedPorts());
        WriteDevices(Devices);
        ASSERT_EQ(Service({"-install"}).status, 0);
    }

    void Start() {
        Result r = Sc({"start", "KestraneService"});
        ASSERT_EQ(r.out, "STATE: 4 RUNNING\n") << r;
        ASSERT_EQ(r.status, 0);
    }
    void Control(int code) {
        Result r = Sc({"control", "KestraneService", std::to_string(code)});
        ASSERT_EQ(r.status, 0) << "control " << code << ": " << r;
        ASSERT_EQ(r.out, "STATE: 4 RUNNING\n");
    }
    // Names the target device on the name channel and checks the reply.
    static void Name(const Client& names, const std::string& device) {
        names.Send(device);
        ASSERT_EQ(names.Receive(4), HexBytes("61636365")) << "the reply to " << device << " is \"acce\"";
    }
    void Notify(const std::string& device, const std::string& value, const std::string& expected = "sent\n") {
        Result r = Blesim({"notify", device, "0205", value});
        ASSERT_EQ(r.status, 0) << r;
        ASSERT_EQ(r.out, expected);
    }
};

TEST_F(ServiceSession, StartedServiceRunsDetachedInItsDirectoryAndRefusesASecondStart) {
    Start();
    pid_t pid = NotePid();
    ASSERT_TRUE(ProcessRuns(pid));
    EXPECT_NE(::getsid(pid), ::getsid(0)) << "the service has a session of its own";

    Result again = Sc({"start", "KestraneService"});
    EXPECT_EQ(again.out, "StartService FAILED 1056\n");
    EXPECT_EQ(again.status, 1);

    EXPECT_EQ(Sc({"query", "KestraneService"}).out, "STATE: 4 RUNNING\n");
    auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd");
    EXPECT_EQ(cwd, fs::canonical(ServiceDirectory()));
    EXPECT_TRUE(fs::exists(ServiceDirectory() / "DataOut"));
    EXPECT_TRUE(fs::is_directory(Root() / "drive_c"));
    EXPECT_EQ(ReadFile(ServiceDirectory() / "output.log").rfind(
                  "Parameters:\n -install  to install the service.\n -remove   to remove the service.\n", 0),
              0u)
        << "the usage text goes to output.log";

    Result pause = Sc({"control", "KestraneService", "2"});
    EXPECT_EQ(pause.out, "ControlService FAILED 1052\n") << "pause is not accepted";
}

TEST_F(ServiceSession, SubscribedClientsGetInjectedNotificationsAsTaggedFrames) {
    Start();
    Client frames(20001), names(19999);
    ASSERT_TRUE(frames.Connected() && names.Connected());
    ASSERT_TRUE(LoggedAtLeast("\n Listen data started", 1)) << "the subscriber is listed";

    Notify("Ring-A1", Pose, NotSubscribed);  // nobody subscribed yet: notifications are off

    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-A1"));
    ASSERT_NO_FATAL_FAILURE(Control(130));
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-B2"));
    ASSERT_NO_FATAL_FAILURE(Control(130));

    Notify("Ring-A1", Pose);
    EXPECT_EQ(frames.Receive(14), Frame(Pose, 0));
    Notify("c0ffee00a1b3", "ffff00000000000000000100");  // by address
    EXPECT_EQ(frames.Receive(14), Frame("ffff00000000000000000100", 1));

    // A second subscriber gets every frame too; the first stops getting them once it sends anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last frame's walk over the subscribers is over
    Client late(20001);
    ASSERT_TRUE(late.Connected());
    ASSERT_TRUE(LoggedAtLeast("\n Listen data started", 2)) << "the second subscriber is listed";
    frames.Send("x");
    ASSERT_TRUE(LoggedAtLeast("removed pipe", 1)) << "the first subscriber is inactive";
    Notify("Ring-A1", Pose);
    EXPECT_EQ(late.Receive(14), Frame(Pose, 0));
    EXPECT_EQ(frames.Receive(1, std::chrono::milliseconds(300)), Bytes{}) << "no frame after sending";

    // Unsubscribing Ring-A1 turns its notifications off.
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-A1"));
    ASSERT_NO_FATAL_FAILURE(Control(136));
    Notify("Ring-A1", Pose, NotSubscribed);
}

TEST_F(ServiceSession, DeviceNamesAndBatteryReadsReachTheirPorts) {
    Start();
    Client names(19999), data(20000);
    ASSERT_TRUE(names.Connected() && data.Connected());
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-B2"));  // the name connection is listed once it answers
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the data socket's accept is not observable

    ASSERT_NO_FATAL_FAILURE(Control(133));
    EXPECT_EQ(names.ReceiveUntil("END"), "Ring-A1Ring-B2END");

    ASSERT_NO_FATAL_FAILURE(Control(148));
    EXPECT_EQ(data.Receive(4), HexBytes("2a000000"));

    Result set = Blesim({"set", "Ring-A1", "2a19", "09"});
    ASSERT_EQ(set.status, 0) << set;
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-A1"));
    ASSERT_NO_FATAL_FAILURE(Control(148));
    EXPECT_EQ(data.Receive(4), HexBytes("09000000"));

    // An unknown target: nothing is sent.
    ASSERT_NO_FATAL_FAILURE(Name(names, "Nobody"));
    ASSERT_NO_FATAL_FAILURE(Control(148));
    EXPECT_EQ(data.Receive(1, std::chrono::milliseconds(300)), Bytes{});
}

// A name client that sends names and never reads the replies once held up
// code 133, and with it every later control code, stop included. Now it is
// dropped, and the others get their names; a data client that has closed its
// sending side still gets its read results.
TEST_F(ServiceSession, ClientsThatNeverReadOrNeverSendDoNotStopTheControlCodes) {
    Start();
    Client names(19999), stalled(19999, 4096), data(20000);
    ASSERT_TRUE(names.Connected() && stalled.Connected() && data.Connected());
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-B2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the data socket's accept is not observable
    data.ShutdownSend();

    // Names until the service stops reading them: its reply to this client cannot go.
    const std::string name(1024, 'n');
    auto stuckSince = Clock::now();
    auto deadline = Clock::now() + std::chrono::seconds(120);
    int sent = 1;
    while (Clock::now() < deadline) {
        sent = stalled.SendNow(name);
        if (sent != 0) stuckSince = Clock::now();
        if (sent < 0 || Clock::now() - stuckSince > std::chrono::milliseconds(200)) break;
    }
    ASSERT_GE(sent, 0) << "the service ended the connection before it stopped reading";
    ASSERT_LT(Clock::now(), deadline) << "the service kept reading";

    auto started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(Control(133));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(names.ReceiveUntil("END"), "Ring-A1Ring-B2END");
    // A client that keeps sending and never reads is dropped, whether or not
    // its reply had stalled yet when the names went.
    deadline = Clock::now() + std::chrono::seconds(30);
    while (sent >= 0 && Clock::now() < deadline) {
        sent = stalled.SendNow(name);
        if (sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(sent, 0) << "the service keeps a client that never reads";

    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-B2"));  // the stalled client's names took its place
    ASSERT_NO_FATAL_FAILURE(Control(148));
    EXPECT_EQ(data.Receive(4), HexBytes("2a000000")) << "the half-closed data client gets the battery level";

    Result interrogate = Sc({"control", "KestraneService", "4"});
    EXPECT_EQ(interrogate.out, "STATE: 4 RUNNING\n") << interrogate;
    Result stop = Sc({"stop", "KestraneService"});
    EXPECT_EQ(stop.out, "STATE: 1 STOPPED\n") << stop;
}

TEST_F(ServiceSession, AReconnectAfterADeviceWentAwayListsAndIndexesOnlyThePresentOnes) {
    Start();
    Client names(19999), data(20000), frames(20001);
    ASSERT_TRUE(names.Connected() && data.Connected() && frames.Connected());
    ASSERT_TRUE(LoggedAtLeast("\n Listen data started", 1)) << "the subscriber is listed";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the data socket's accept is not observable

    ASSERT_EQ(Blesim({"present", "Ring-A1", "off"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-A1"));
    ASSERT_NO_FATAL_FAILURE(Control(148));
    EXPECT_EQ(data.Receive(4), HexBytes("ffffffff")) << "the read of an absent device fails";

    ASSERT_NO_FATAL_FAILURE(Control(145));
    ASSERT_NO_FATAL_FAILURE(Control(133));
    EXPECT_EQ(names.ReceiveUntil("END"), "Ring-B2END");
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-B2"));
    ASSERT_NO_FATAL_FAILURE(Control(130));
    Notify("Ring-B2", Pose);
    EXPECT_EQ(frames.Receive(14), Frame(Pose, 0)) << "Ring-B2 is now the first connected device";

    ASSERT_EQ(Blesim({"present", "Ring-A1", "on"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(Control(145));
    ASSERT_NO_FATAL_FAILURE(Control(133));
    EXPECT_EQ(names.ReceiveUntil("END"), "Ring-A1Ring-B2END");
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-A1"));
    ASSERT_NO_FATAL_FAILURE(Control(148));
    EXPECT_EQ(data.Receive(4), HexBytes("57000000"));
}

TEST_F(ServiceSession, StopEndsTheProcessAndFreesThePorts) {
    Start();
    pid_t pid = NotePid();
    Result stop = Sc({"stop", "KestraneService"});
    EXPECT_EQ(stop.out, "STATE: 1 STOPPED\n");
    EXPECT_EQ(stop.status, 0);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ProcessRuns(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ProcessRuns(pid));
    EXPECT_EQ(Sc({"query", "KestraneService"}).out, "STATE: 1 STOPPED\n");
    EXPECT_EQ(Sc({"stop", "KestraneService"}).out, "ControlService FAILED 1062\n");
    EXPECT_TRUE(PortFree(19999) && PortFree(20000) && PortFree(20001));
    // And it starts again.
    Start();
}

TEST_F(ServiceSession, DeletingARunningServiceMarksItUntilItIsStopped) {
    Start();
    pid_t pid = NotePid();
    Result deleted = Sc({"delete", "KestraneService"});
    EXPECT_EQ(deleted.out, "STATE: 4 RUNNING\n") << deleted;
    EXPECT_EQ(deleted.status, 0);

    EXPECT_EQ(Sc({"query", "KestraneService"}).out, "STATE: 4 RUNNING\n") << "still registered while it runs";
    EXPECT_EQ(Sc({"delete", "KestraneService"}).out, "DeleteService FAILED 1072\n");
    EXPECT_EQ(Service({"-install"}).out, ServiceProgram + "CreateService failed w/err 0x00000430\n")
        << "the name is not free while the old service runs";
    EXPECT_EQ(Sc({"stop", "KestraneService"}).out, "STATE: 1 STOPPED\n");

    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ProcessRuns(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ProcessRuns(pid));
    EXPECT_EQ(Sc({"query", "KestraneService"}).out, "OpenService FAILED 1060\n") << "gone once stopped";
    EXPECT_TRUE(PortFree(19999) && PortFree(20000) && PortFree(20001));
    EXPECT_EQ(Service({"-install"}).status, 0);
    Start();
}

TEST_F(ServiceSession, RemovingARunningServiceStopsItFirst) {
    Start();
    pid_t pid = NotePid();
    Result r = Service({"-remove"});
    EXPECT_EQ(r.status, 0);
    // One dot per query that still finds STOP_PENDING: none here, the stop is over within the first second.
    EXPECT_EQ(r.out, "Stopping KestraneService.\nKestraneService is stopped.\nKestraneService is removed.\n");
    // Its registration goes with its process, which may outlive its STOPPED
    // report by a moment: the manager tells it gone once the process is.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ProcessRuns(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ProcessRuns(pid));
    EXPECT_EQ(Sc({"query", "KestraneService"}).out, "OpenService FAILED 1060\n");
    EXPECT_FALSE(fs::exists(ServiceDirectory() / "config.json"));
    EXPECT_EQ(Service({"-remove"}).out, "OpenService failed w/err 0x00000424\n");
}

TEST_F(ServiceSession, BlesimActsOnTheRunningServicesDevices) {
    Start();
    Result list = Blesim({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "c0ffee00a1b2 Ring-A1 present\nc0ffee00a1b3 Ring-B2 present\n");

    ASSERT_EQ(Blesim({"present", "c0ffee00a1b2", "off"}).status, 0);
    EXPECT_THAT(Blesim({"list"}).out, HasSubstr("c0ffee00a1b2 Ring-A1 absent\n"));

    Client names(19999);
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-B2"));
    ASSERT_NO_FATAL_FAILURE(Control(132));  // control command 5
    // The device gets the write one link delay after the command returned.
    Result writes;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
        writes = Blesim({"writes", "Ring-B2", "0402"});
    } while (writes.out.empty() && Clock::now() < deadline);
    EXPECT_EQ(writes.status, 0);
    EXPECT_EQ(writes.out, "0500\n");  // the command, then 0x00

    struct Refused {
        std::vector<std::string> args;
        std::string err;
    };
    for (const auto& c : {Refused{{"notify", "Nobody", "0205", "00"}, "no such device"},
                          Refused{{"writes", "Ring-B2", "beef"}, "no such characteristic"},
                          Refused{{"notify", "Ring-B2", "0205", "abc"}, "not hexadecimal"},
                          Refused{{"image", "Ring-B2", "0"}, "no image"},
                          Refused{{"frobnicate"}, "usage"}}) {
        Result r = Blesim(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args[0];
    }
}

TEST_F(ServiceSession, AServiceInstalledFromFoldersWithBlanksUnderARootWithBlanksRunsItsOwnProgram) {
    const fs::path root = Root() / "host root";
    fs::create_directories(root);
    ::setenv("KESTRANE_HOST_ROOT", root.c_str(), 1);
    std::ofstream(root / "ble-devices.json") << Devices;
    const fs::path program = Root() / "Program Files" / "Kestrane Service" / "kestrane-service";
    fs::create_directories(program.parent_path());
    std::error_code linked;
    fs::create_hard_link(ServiceProgram, program, linked);
    if (linked) fs::copy_file(ServiceProgram, program);
    // Where an unquoted path would end: a program that is not the service.
    std::ofstream(Root() / "Program") << "#!/bin/sh\nexit 0\n";
    fs::permissions(Root() / "Program", fs::perms::owner_all);

    Result install = e2e::Run(program.string(), {"-install"});
    ASSERT_EQ(install.out, program.string() + "KestraneService is installed.\n");

    const fs::path pidFile = root / "services" / "KestraneService" / "pid";
    auto startedPid = [&pidFile] {
        long pid = 0;
        std::ifstream(pidFile) >> pid;
        return static_cast<pid_t>(pid);
    };
    struct EndOnExit {
        std::function<pid_t()> pid;
        ~EndOnExit() {
            if (pid_t p = pid(); ProcessRuns(p)) ::kill(p, SIGKILL);
        }
    } end{startedPid};

    Result start = Sc({"start", "KestraneService"});
    ASSERT_EQ(start.out, "STATE: 4 RUNNING\n") << start;
    pid_t pid = startedPid();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), program);
    Client names(19999);
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-A1"));

    Result stop = Sc({"stop", "KestraneService"});
    EXPECT_EQ(stop.out, "STATE: 1 STOPPED\n");
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ProcessRuns(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ProcessRuns(pid));
}

}  // namespace
}  // namespace kestrane::e2e
