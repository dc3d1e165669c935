// The service's device scenarios against both device worlds: the simulated
// devices of the device file, and the same devices served as BlueZ serves
// paired ones (kestrane-bluez-sim on a private bus). What a client sees on
// the three ports is the same in both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <variant>

#include "kestrane/client.h"
#include "programs.h"

namespace kestrane::e2e {
namespace {

// What kestrane-blesim answers a notify nobody has turned notifications on for.
const std::string NotSubscribed = "not sent: notifications are off (nobody subscribed)\n";

using ::testing::HasSubstr;

// Two simulated devices in a fixed order, so Ring-A1 and Ring-B2 take indexes 0 and 1 in the
// scenarios below; their batteries (87 and 42) and otaInfo are what the data port later returns
// for each.
const std::string Devices = R"({ "devices": [
  { "name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard", "battery": 87, "otaInfo": "0000000000000201" },
  { "name": "Ring-B2", "address": "c0ffee00a1b3", "layout": "standard", "battery": 42, "otaInfo": "0000000000000302" }
] })";

// A 12-byte pose value in hex, so a frame carrying it is 12 value bytes plus the 2-byte index, the
// 14 bytes the frames port is read for.
const std::string Pose = "0100020003000400050006ff";

// Builds the bytes expected on the frames port: the value followed by its device index as two
// little-endian bytes, e.g. index 0x0102 appends 02 then 01, and index 0 appends 00 00.
Bytes Frame(const std::string& valueHex, std::uint16_t index) {
    Bytes frame = HexBytes(valueHex);
    frame.push_back(static_cast<std::uint8_t>(index & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(index >> 8));
    return frame;
}

// Runs each scenario once per Backend. SetUp fixes the ports, writes the device file and, for
// BlueZ only, brings up the private bus before the service is installed; each test then starts the
// service itself through Start.
class DeviceScenario : public HostRootTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(TakeFixedPorts());
        WriteDevices(Devices);
        if (GetParam() == Backend::Bluez) {
            ASSERT_TRUE(bus_.Start()) << bus_.Error();
        }
        // An install that fails aborts the test here, before any scenario reaches sc start.
        ASSERT_EQ(Service({"-install"}).status, 0);
    }
    void TearDown() override {
        // Stops the service whatever state the test left it in; the result is not checked.
        Sc({"stop", "KestraneService"});
        HostRootTest::TearDown();
    }

    void Start() {
        Result r = Sc({"start", "KestraneService"});
        // Every start must leave the service running; a failure prints the whole Result.
        ASSERT_EQ(r.out, "STATE: 4 RUNNING\n") << r;
    }
    void Control(int code) {
        Result r = Sc({"control", "KestraneService", std::to_string(code)});
        // Each control code must also leave the service running, and the message names the code
        // that did not.
        ASSERT_EQ(r.out, "STATE: 4 RUNNING\n") << "control " << code << ": " << r;
    }
    // Chooses the device the next control codes act on. After naming Ring-B2, code 148 returns
    // Ring-B2's battery (42), not Ring-A1's.
    static void Name(const Client& names, const std::string& device) {
        names.Send(device);
        ASSERT_EQ(names.Receive(4), HexBytes("61636365")) << "the reply to " << device << " is \"acce\"";
    }
    std::string Notify(const std::string& device, const std::string& value) {
        // Notifies on characteristic 0205 and returns the tool's output, which callers compare
        // with "sent\n" or NotSubscribed; a nonzero exit only fails softly.
        Result r = Blesim({"notify", device, "0205", value});
        EXPECT_EQ(r.status, 0) << r;
        return r.out;
    }
    // Notifies until the device has notifications on again (10 s at most).
    bool NotifyOnceOn(const std::string& device, const std::string& value) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            // Only a "sent" notify reaches the frames port, so the caller expects exactly one
            // frame with this value, whatever attempts failed before it.
            if (Notify(device, value) == "sent\n") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The values written to a characteristic, once the last one is `last` (5 s at most).
    std::string WritesEndingWith(const std::string& device, const std::string& characteristic,
                                 const std::string& last) {
        Result writes;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        // A do-while, so the writes are read at least once even past the deadline; there is no
        // pause between reads. The last output is returned whether or not it ends with `last`, so
        // callers check again.
        do {
            writes = Blesim({"writes", device, characteristic});
        } while (!EndsWith(writes.out, last) && Clock::now() < deadline);
        return writes.out;
    }
    static bool EndsWith(const std::string& text, const std::string& end) {
        // The size check keeps text.size() - end.size() from wrapping around when text is shorter
        // than end.
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }

    // Started only for the Bluez parameter; under Simulated it is never started.
    BluezBus bus_;
};

TEST_P(DeviceScenario, NamesFramesReadsAndControlWritesReachTheirPorts) {
    Start();
    Client names(19999), data(20000), frames(20001);
    ASSERT_TRUE(names.Connected() && data.Connected() && frames.Connected());
    ASSERT_TRUE(LoggedAtLeast("\n Listen data started", 1)) << "the subscriber is listed";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the data socket's accept is not observable

    // At this point no client has subscribed, so the simulator refuses the notify.
    EXPECT_EQ(Notify("Ring-A1", Pose), NotSubscribed) << "nobody subscribed yet";
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-A1"));
    ASSERT_NO_FATAL_FAILURE(Control(130));
    // After naming Ring-A1 and sending 130 the same notify is delivered, and it arrives framed
    // with index 0, Ring-A1's place in the device file.
    EXPECT_EQ(Notify("Ring-A1", Pose), "sent\n");
    EXPECT_EQ(frames.Receive(14), Frame(Pose, 0));

    ASSERT_NO_FATAL_FAILURE(Control(133));
    // The names arrive joined with no separator and end with "END", in device-file order.
    EXPECT_EQ(names.ReceiveUntil("END"), "Ring-A1Ring-B2END");

    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-B2"));
    ASSERT_NO_FATAL_FAILURE(Control(148));
    EXPECT_EQ(data.Receive(4), HexBytes("2a000000")) << "battery 42";
    ASSERT_NO_FATAL_FAILURE(Control(149));
    EXPECT_EQ(data.Receive(4), HexBytes("03020000")) << "firmware-update information";

    ASSERT_NO_FATAL_FAILURE(Control(132));  // control command 5
    // The writes to 0402 must end with "0500": the command byte 05 followed by a 00 byte.
    EXPECT_TRUE(EndsWith(WritesEndingWith("Ring-B2", "0402", "0500\n"), "0500\n")) << "the command, then 0x00";

    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-A1"));
    ASSERT_NO_FATAL_FAILURE(Control(136));
    // A notification socket's close reaches BlueZ a moment later.
    std::string sent;
    // Up to 40 tries, 25 ms apart (about one second), sleeping only from the second try on; the
    // loop stops at the first refused notify.
    for (int i = 0; i < 40 && sent != NotSubscribed; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        sent = Notify("Ring-A1", Pose);
    }
    EXPECT_EQ(sent, NotSubscribed) << "unsubscribing turns notifications off";
}

TEST_P(DeviceScenario, FramesResumeAfterALinkDropWithoutAReconnectCode) {
    Start();
    Client names(19999), data(20000), frames(20001);
    ASSERT_TRUE(names.Connected() && data.Connected() && frames.Connected());
    ASSERT_TRUE(LoggedAtLeast("\n Listen data started", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-A1"));
    ASSERT_NO_FATAL_FAILURE(Control(130));
    ASSERT_EQ(Notify("Ring-A1", Pose), "sent\n");
    ASSERT_EQ(frames.Receive(14), Frame(Pose, 0));

    // Takes Ring-A1 away; the 300 ms sleep gives the link time to fall before the next notify is
    // refused as absent.
    ASSERT_EQ(Blesim({"present", "Ring-A1", "off"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the link is down
    EXPECT_EQ(Notify("Ring-A1", Pose), "not sent: the device is absent\n");
    ASSERT_EQ(Blesim({"present", "Ring-A1", "on"}).status, 0);
    // No 130 is sent after the device returns; the notify must succeed on its own, and the frame
    // still carries index 0.
    ASSERT_TRUE(NotifyOnceOn("Ring-A1", "ffff00000000000000000100")) << "notifications are back on by themselves";
    EXPECT_EQ(frames.Receive(14), Frame("ffff00000000000000000100", 0));

    // And code 145 reconnects every device as before.
    ASSERT_NO_FATAL_FAILURE(Control(145));
    ASSERT_NO_FATAL_FAILURE(Control(133));
    EXPECT_EQ(names.ReceiveUntil("END"), "Ring-A1Ring-B2END");
    ASSERT_NO_FATAL_FAILURE(Name(names, "Ring-A1"));
    ASSERT_NO_FATAL_FAILURE(Control(148));
    // 0x57 is 87, Ring-A1's battery in Devices, so after 145 the name still selects Ring-A1.
    EXPECT_EQ(data.Receive(4), HexBytes("57000000"));
    ASSERT_NO_FATAL_FAILURE(Control(130));
    ASSERT_TRUE(NotifyOnceOn("Ring-A1", Pose));
    EXPECT_EQ(frames.Receive(14), Frame(Pose, 0));
}

// The next device event on the framed stream within `wait`.
std::optional<kestrane::client::DeviceEvent> NextEvent(kestrane::client::FramedStream& framed,
                                                       std::chrono::milliseconds wait) {
    // Skips any message that is not a DeviceEvent while time remains. Each Next call gets only the
    // time left, and when Next returns nothing the search ends at once.
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        auto m = framed.Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!m) return std::nullopt;
        if (auto* e = std::get_if<kestrane::client::DeviceEvent>(&*m)) return *e;
    }
    return std::nullopt;
}

TEST_P(DeviceScenario, TheFramedStreamTellsOfALinkDropAndItsReturnAsTheyHappen) {
    namespace kc = kestrane::client;
    Start();
    // The device's side takes its own time too: BlueZ reports the link and the
    // world reconnects (retrying every 300 ms) before the watcher can see it.
    const auto bound = std::chrono::milliseconds(GetParam() == Backend::Bluez ? 2000 : 1000);
    struct Way {
        const char* command;
        const char* off;
        const char* on;
    };
    // Two ways of cutting Ring-B2, each undone before the next. A new FramedStream per way means
    // its hello must again show Ring-B2 connected at index 1.
    for (const Way& way : {Way{"present", "off", "on"}, Way{"link", "down", "up"}}) {
        SCOPED_TRACE(way.command);
        kc::FramedStream framed;
        ASSERT_EQ(framed.GetHello().Devices.size(), 2u);
        EXPECT_TRUE(framed.GetHello().Devices[1].Connected) << "the hello shows the device as it is now";
        EXPECT_EQ(framed.GetHello().Devices[1].Index, 1);

        struct Step {
            const char* state;
            kc::EventKind kind;
            bool connected;
        };
        for (const Step& step : {Step{way.off, kc::EventKind::Disconnected, false},
                                 Step{way.on, kc::EventKind::Reconnected, true}}) {
            // Drives the change through the simulator; `took` is measured only from after the tool
            // returns.
            ASSERT_EQ(Blesim({way.command, "Ring-B2", step.state}).status, 0);
            // From when the device has changed (the tool's own start-up, slow
            // under a sanitizer, is not the service's).
            auto changed = Clock::now();
            auto e = NextEvent(framed, std::chrono::seconds(5));
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed);
            ASSERT_TRUE(e) << "no event after " << way.command << " " << step.state;
            EXPECT_EQ(e->Kind, step.kind) << step.state;
            EXPECT_EQ(e->Index, 1) << "the index it keeps";
            ASSERT_TRUE(e->About);
            EXPECT_EQ(e->About->Name, "Ring-B2");
            EXPECT_EQ(e->About->Address, "c0ffee00a1b3");
            EXPECT_EQ(e->About->Connected, step.connected);
            EXPECT_LE(took, bound) << step.state << " told after " << took.count() << " ms";
        }
        // After the off and on events, 300 ms more must bring no further event.
        EXPECT_FALSE(NextEvent(framed, std::chrono::milliseconds(300))) << "one event each way, no list rebuilt";
    }
}

// Gives every DeviceScenario test a Simulated and a Bluez instance, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, DeviceScenario, ::testing::Values(Backend::Simulated, Backend::Bluez),
                         BackendName());

// With the BlueZ world and BlueZ gone from the bus, the service starts with
// no device, as Windows does with none paired, and says why.
class BluezGone : public HostRootTest {};

TEST_F(BluezGone, TheServiceRunsWithNoDeviceAndSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(TakeFixedPorts());
    BluezBus bus;
    ASSERT_TRUE(bus.Start()) << bus.Error();
    // The bus stays up with the simulator stopped, so the service finds a bus without BlueZ.
    bus.StopSimulator();
    WriteDevices(Devices);  // there, but not this world's
    ASSERT_EQ(Service({"-install"}).status, 0);
    Result started = Sc({"start", "KestraneService"});
    ASSERT_EQ(started.out, "STATE: 4 RUNNING\n") << started;
    Client names(19999);
    ASSERT_TRUE(names.Connected());
    names.Send("Ring-A1");
    // The names port still answers with the same 4 bytes as when devices exist.
    EXPECT_EQ(names.Receive(4), HexBytes("61636365"));
    EXPECT_EQ(Sc({"control", "KestraneService", "133"}).out, "STATE: 4 RUNNING\n");
    // With no device, code 133 sends only the "END" marker.
    EXPECT_EQ(names.ReceiveUntil("END"), "END");
    EXPECT_TRUE(LoggedAtLeast("BlueZ: no BlueZ on the system bus", 1));
    Sc({"stop", "KestraneService"});
}

// A client others wrote (Debian's python3-bleak), as for real hardware,
// against the simulator: it scans, connects by address, reads the battery
// level, writes a control command and receives pose6D notifications.
class BluezSimulator : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        // Skips when python3 cannot import bleak, so the tests below need that package.
        if (e2e::Run("/usr/bin/python3", {"-c", "import bleak"}).status != 0)
            GTEST_SKIP() << "python3-bleak is not installed (scripts/bootstrap.sh installs it)";
    }
};

TEST_F(BluezSimulator, AClientWrittenForRealHardwareScansConnectsByAddressAndReceivesNotifications) {
    // Ring-B2's address is written with colons and capitals, Ring-A1's without; the scan output
    // shows both in the colon form.
    WriteDevices(R"({"devices":[{"name":"Ring-A1","address":"c0ffee00a1b2","layout":"standard","battery":87,
                                  "streams":{"pose6d":100}},
                                 {"name":"Ring-B2","address":"C0:FF:EE:00:A1:B3","layout":"standard"}]})");
    BluezBus bus;
    ASSERT_TRUE(bus.Start()) << bus.Error();
    // The script gets the address to connect to, the command bytes to write (0500) and 5, which
    // appears in its "pose6d 5 12" line.
    Result r = e2e::Run("/usr/bin/python3", {std::string(KESTRANE_SOURCE_DIR) + "/tests/e2e/bleak_client.py",
                                        "C0:FF:EE:00:A1:B2", "0500", "5"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out,
              "found C0:FF:EE:00:A1:B2 Ring-A1\nfound C0:FF:EE:00:A1:B3 Ring-B2\n"
              "battery 57\nwritten 0500\npose6d 5 12\n")
        << "87 percent; 12-byte poses";
    // The simulator records the script's write on Ring-A1's 0402 characteristic.
    EXPECT_EQ(Blesim({"writes", "Ring-A1", "0402"}).out, "0500\n");

    std::string log = ReadFile(Root() / "bluez-sim.log");
    EXPECT_THAT(log, HasSubstr("ready\n"));
    EXPECT_THAT(log, HasSubstr("discovery started\n"));
    EXPECT_THAT(log, HasSubstr("C0:FF:EE:00:A1:B2 connected\n"));
}

// The adapter's methods answer as BlueZ's documentation says, errors included.
TEST_F(BluezSimulator, TheAdapterFiltersDiscoversRemovesAndPowersAsBluezDoes) {
    WriteDevices(R"({"devices":[{"name":"Ring-A1","address":"c0ffee00a1b2","layout":"standard"}]})");
    BluezBus bus;
    ASSERT_TRUE(bus.Start()) << bus.Error();
    // The device's object path is Ring-A1's address in capitals, with underscores for colons,
    // under hci0.
    Result r = e2e::Run("/usr/bin/python3", {std::string(KESTRANE_SOURCE_DIR) + "/tests/e2e/bluez_adapter_calls.py",
                                        "/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2"});
    ASSERT_EQ(r.status, 0) << r;
    // The expected lines fix the order of calls and the error each out-of-order call must raise,
    // ending with discovery refused once the adapter is powered off.
    EXPECT_EQ(r.out,
              "GetDiscoveryFilters ok ['UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData', 'Discoverable', "
              "'Pattern']\n"
              "SetDiscoveryFilter Transport=le ok\n"
              "SetDiscoveryFilter Transport=radio org.bluez.Error.InvalidArguments\n"
              "SetDiscoveryFilter Colour=red org.bluez.Error.InvalidArguments\n"
              "StopDiscovery before a start org.bluez.Error.Failed\n"
              "StartDiscovery ok\n"
              "StartDiscovery again org.bluez.Error.InProgress\n"
              "StopDiscovery ok\n"
              "RemoveDevice ok\n"
              "the device is gone True\n"
              "RemoveDevice again org.bluez.Error.DoesNotExist\n"
              "StartDiscovery ok\n"
              "discovery finds it again, unpaired True\n"
              "StopDiscovery ok\n"
              "Powered off ok\n"
              "StartDiscovery while off org.bluez.Error.NotReady\n");
}

// bluetoothctl, BlueZ's own client, switches the adapter on and scans.
TEST_F(BluezSimulator, BluetoothctlPowersTheAdapterAndScans) {
    // Skips when bluetoothctl is not on the PATH.
    if (e2e::Run("/bin/sh", {"-c", "command -v bluetoothctl"}).status != 0)
        GTEST_SKIP() << "bluetoothctl is not installed (package bluez)";
    WriteDevices(R"({"devices":[{"name":"Ring-A1","address":"c0ffee00a1b2","layout":"standard"}]})");
    BluezBus bus;
    // The adapter starts powered off, so the scan below depends on the power-on step succeeding
    // first.
    ASSERT_TRUE(bus.Start({"--adapter-off"})) << bus.Error();
    // --timeout 2 and stdin from /dev/null make bluetoothctl run the single command and exit.
    Result power = e2e::Run("/bin/sh", {"-c", "bluetoothctl --timeout 2 power on </dev/null"});
    EXPECT_THAT(power.out, HasSubstr("Changing power on succeeded")) << power;
    Result scan = e2e::Run("/bin/sh", {"-c", "bluetoothctl --timeout 2 scan on </dev/null"});
    EXPECT_THAT(scan.out, HasSubstr("Discovery started")) << scan;
    EXPECT_THAT(scan.out, HasSubstr("Device C0:FF:EE:00:A1:B2 RSSI")) << scan;
    std::string log = ReadFile(Root() / "bluez-sim.log");
    // The log must show the power-on directly followed by the start of discovery.
    EXPECT_THAT(log, HasSubstr("adapter powered on\ndiscovery started\n"));
}

}  // namespace
}  // namespace kestrane::e2e
