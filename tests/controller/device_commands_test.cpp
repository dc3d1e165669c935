/*
 * Sends each custom control code from 128 to 149 to a controller whose manager has two connected
 * devices, with Ring-A1 at index 1. For each code it checks the event-log lines, the start of the
 * debug output and the effect on the devices or on the recorded host calls. A second table covers
 * targets the lookup cannot find. The fixed tests cover codes sent before any manager exists, and
 * reconnects (145) that change or empty the connected list. Each case can run a before hook, for
 * example an existing subscription, and the debug text that hook produces is dropped before the
 * code is sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "command_support.h"
#include "device_files.h"
#include "net/endpoints.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CommandTest;
using testing::DeviceFile;
using testing::StandardDevice;
using Values = std::vector<std::vector<BYTE>>;

// Every code's debug output begins with this line from the control handler.
const std::string Handler = "\n service control handler";
// Ring-A1 is listed second, so it connects at index 1. This is the index that the log lines and
// Counts expect.
const std::string TwoDevices = DeviceFile({StandardDevice("Other", "c0ffee00a1b2"), StandardDevice("Ring-A1", "c0ffee00a1b3")});

struct CodeCase {
    const char* what;
    DWORD code;
    std::vector<std::string> log;
    // Compared only as a prefix, so text that follows it in the debug output is not checked.
    std::string debugStart;  // what the debug output begins with
    std::function<void(DeviceManager&)> effect;
    // Optional; when set, the debug output it produced is cleared, so debugStart describes the
    // sent code alone.
    std::function<void(DeviceManager&)> before = {};  // runs before the code is sent
};

class EveryCode : public CommandTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(EveryCode, ReachesItsOperationWithItsLines) {
    const CodeCase& c = GetParam();
    // An endpoint that cannot be parsed makes any cloud check stop before it sends anything, so no
    // case reaches the network.
    setenv("KESTRANE_CLOUD_ENDPOINT", "not a url at all", 1);  // the cloud check ends before it sends anything
    DeviceManager& devices = Connect(TwoDevices);
    SetTargetDeviceName("Ring-A1");
    if (c.before) {
        c.before(devices);
        ClearDebug();
    }
    Send(c.code);
    EXPECT_EQ(Log(), c.log);
    // If the debug output is shorter than debugStart, substr returns all of it and the comparison
    // fails.
    EXPECT_EQ(Debug().substr(0, c.debugStart.size()), c.debugStart);
    c.effect(devices);
}

// Reads the chosen counter of the device at index 1 through a pointer to member. at throws if
// fewer than two devices are connected.
auto Counts(std::int32_t BleDevice::*count, std::int32_t expected) {
    return [count, expected](DeviceManager& d) { EXPECT_EQ(d.ConnectedDevices.at(1)->*count, expected); };
}
// One subscriber already there, for an unsubscribe to take away.
auto SubscribedOnce(void (DeviceManager::*subscribe)(std::uint32_t)) {
    // Subscribes index 1, the target's index, once, so an unsubscribe has a count of 1 to bring
    // back to 0.
    return [subscribe](DeviceManager& d) { (d.*subscribe)(1); };
}
// Exactly one write, equal to value, must have reached Ring-A1's characteristic at handle 0x0402.
auto Wrote(std::vector<BYTE> value) {
    return [value](DeviceManager&) { EXPECT_EQ(host::DeviceWrites("Ring-A1", 0x0402), Values{value}); };
}
// No write to that handle and no event registration.
auto Nothing() {
    return [](DeviceManager&) {
        EXPECT_EQ(host::DeviceWrites("Ring-A1", 0x0402), Values{});
        EXPECT_THAT(host::RecordedCalls("BluetoothGATTRegisterEvent"), IsEmpty());
    };
}

// Subscribe and unsubscribe codes all log this same line.
const std::vector<std::string> Sub = {"Subscribing To: Ring-A1 at index 1"};
const std::vector<std::string> Cmd = {"Shutting DownRing-A1 at index 1"};
// The battery and update-information reads log this line too.
const std::vector<std::string> Ota = {"starting OTA for Ring-A1 at index 1"};

INSTANTIATE_TEST_SUITE_P(
    Codes, EveryCode,
    ::testing::Values(
        CodeCase{"128 subscribes point2d", 128, Sub, Handler, Counts(&BleDevice::Point2DSubscriberCount, 1)},
        CodeCase{"129 subscribes gesture", 129, Sub, Handler, Counts(&BleDevice::GestureSubscriberCount, 1)},
        CodeCase{"130 subscribes pose6D", 130, Sub, Handler + "\nSubscribing to pose 6d for: Ring-A1",
                 Counts(&BleDevice::Pose6DSubscriberCount, 1)},
        CodeCase{"131 subscribes button", 131, Sub, Handler, Counts(&BleDevice::ButtonSubscriberCount, 1)},
        CodeCase{"132 writes command 5", 132, Cmd, Handler, Wrote({5, 0})},
        CodeCase{"133 lists the names", 133, {"sending Names", "Other", "Ring-A1"}, Handler, Nothing()},
        CodeCase{"134 unsubscribes point2d", 134, Sub, Handler + "SUBSCRIBING TO POINTER",
                 Counts(&BleDevice::Point2DSubscriberCount, 0),
                 SubscribedOnce(&DeviceManager::SubscribePoint2D)},
        CodeCase{"135 unsubscribes gesture", 135, Sub, Handler, Counts(&BleDevice::GestureSubscriberCount, 0),
                 SubscribedOnce(&DeviceManager::SubscribeGesture)},
        CodeCase{"136 unsubscribes pose6D", 136, Sub, Handler, Counts(&BleDevice::Pose6DSubscriberCount, 0),
                 SubscribedOnce(&DeviceManager::SubscribePose6D)},
        CodeCase{"137 writes command 3", 137, Cmd, Handler, Wrote({3, 0})},
        CodeCase{"138 writes command 4", 138, Cmd, Handler, Wrote({4, 0})},
        CodeCase{"139 writes command 6", 139, Cmd, Handler, Wrote({6, 0})},
        CodeCase{"140 writes command 7", 140, Cmd, Handler, Wrote({7, 0})},
        CodeCase{"141 does nothing", 141, {}, Handler, Nothing()},
        CodeCase{"142 does nothing", 142, {}, Handler, Nothing()},
        CodeCase{"143 does nothing", 143, {}, Handler, Nothing()},
        CodeCase{"144 does nothing", 144, {}, Handler, Nothing()},
        CodeCase{"145 reconnects",
                 145,
                 {"devices > 0", "Connecting To: Other", "Connecting To: Ring-A1", "Connected To: Other",
                  "Connected To: Ring-A1"},
                 Handler,
                 [](DeviceManager& d) { EXPECT_EQ(d.ConnectedDevices.size(), 2u); }},
        CodeCase{"146 starts the firmware update", 146, Ota, Handler,
                 [](DeviceManager&) {
                     // The version check starts, and the transfer 5000 ms later.
                     EXPECT_EQ(host::RecordedSleeps(), std::vector<DWORD>{5000});
                     // The update registers the pose 6D event and then fails because the spec file
                     // cannot be read.
                     EXPECT_NE(host::CapturedDebugOutput().find("pose6d Event registered\n"), std::string::npos);
                     EXPECT_NE(host::CapturedDebugOutput().find("\nOTA FAILED cannot read C:\\bcmapp.spec"),
                               std::string::npos);
                 }},
        CodeCase{"147 unsubscribes button", 147, Sub, Handler, Counts(&BleDevice::ButtonSubscriberCount, 0),
                 SubscribedOnce(&DeviceManager::SubscribeButton)},
        CodeCase{"148 reads the battery", 148, Ota, Handler,
                 [](DeviceManager& d) {
                     // A battery read (148) writes command 10 and sleeps once for 100 ms before
                     // reading the result.
                     Wrote({10, 0})(d);
                     EXPECT_EQ(host::RecordedSleeps(), std::vector<DWORD>{100});
                 }},
        CodeCase{"149 reads the update information", 149, Ota, Handler,
                 [](DeviceManager&) {
                     // An update-information read (149) makes exactly one characteristic read.
                     EXPECT_EQ(host::RecordedCalls("BluetoothGATTGetCharacteristicValue").size(), 1u);
                 }}),
    testing::CaseName());

struct NotFoundCase {
    const char* what;
    DWORD code;
    std::string target;
    std::vector<std::string> log;
    std::string debug;
};

class TargetNotFound : public CommandTest, public ::testing::WithParamInterface<NotFoundCase> {};

// With no index found, the code makes no characteristic write, no event registration and no socket
// send, and the debug output is exactly the expected text.
TEST_P(TargetNotFound, LogsTheLookupAndChangesNothing) {
    const NotFoundCase& c = GetParam();
    Connect(TwoDevices);
    SetTargetDeviceName(c.target);
    Send(c.code);
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(Debug(), c.debug);
    EXPECT_THAT(host::RecordedCalls("BluetoothGATTSetCharacteristicValue"), IsEmpty());
    EXPECT_THAT(host::RecordedCalls("BluetoothGATTRegisterEvent"), IsEmpty());
    EXPECT_THAT(host::RecordedCalls("send"), IsEmpty());
}

// The target "ring-a1" is not found, so the name lookup is case-sensitive. A target that is not
// found is logged with index -1.
INSTANTIATE_TEST_SUITE_P(
    Rows, TargetNotFound,
    ::testing::Values(
        NotFoundCase{"empty target", 131, "", {"Subscribing To:  at index -1", "INDEX NOT FOUND"}, Handler},
        NotFoundCase{"unknown device", 132, "dev7", {"Shutting Downdev7 at index -1", "INDEX NOT FOUND"}, Handler},
        NotFoundCase{"pose6D says so in the debug output too", 130, "dev7",
                     {"Subscribing To: dev7 at index -1", "INDEX NOT FOUND"},
                     Handler + "\nSubscribing to pose 6d for: dev7\nindex not found"},
        NotFoundCase{"a read sends nothing", 148, "ring-a1",
                     {"starting OTA for ring-a1 at index -1", "INDEX NOT FOUND"}, Handler}),
    testing::CaseName());

// Connect is never called, so the controller has no manager. Target codes log index -1, 133 logs
// only its header, and 145 logs nothing at all.
TEST_F(CommandTest, CommandsBeforeTheDeviceManagerExistsFindNoDevice) {
    SetTargetDeviceName("Ring-A1");
    Send(130);
    Send(133);
    Send(145);
    Send(149);
    EXPECT_EQ(Log(), (std::vector<std::string>{"Subscribing To: Ring-A1 at index -1", "INDEX NOT FOUND",
                                               "sending Names", "starting OTA for Ring-A1 at index -1",
                                               "INDEX NOT FOUND"}));
}

TEST_F(CommandTest, AReconnectWhereNothingConnectsLeavesNoDevice) {
    DeviceManager& devices = Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2"), StandardDevice("B", "c0ffee00a1b3")}));
    // The second device file gives both devices no services, so the reconnect connects none and
    // empties the connected list. Target A is then not found.
    UseDevices(DeviceFile({R"({"name":"A","address":"c0ffee00a1b2","services":[]})",
                           R"({"name":"B","address":"c0ffee00a1b3","services":[]})"}));
    SetTargetDeviceName("A");
    Send(145);
    Send(137);
    EXPECT_EQ(Log(), (std::vector<std::string>{"devices > 0", "Connecting To: A", "Connecting To: B",
                                               "Shutting DownA at index -1", "INDEX NOT FOUND"}));
    EXPECT_TRUE(devices.ConnectedDevices.empty());
}

TEST_F(CommandTest, AfterAReconnectTheSameNameFindsItsNewIndex) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2"), StandardDevice("B", "c0ffee00a1b3")}));
    SetTargetDeviceName("B");
    Send(138);
    // With A gone, the reconnect puts B at index 0 instead of 1. Both writes still reach B, found
    // by name each time.
    ASSERT_TRUE(host::SetDevicePresent("A", false));
    Send(145);
    Send(138);
    EXPECT_EQ(Log(), (std::vector<std::string>{"Shutting DownB at index 1", "devices > 0", "Connecting To: B",
                                               "Connected To: B", "Shutting DownB at index 0"}));
    EXPECT_EQ(host::DeviceWrites("B", 0x0402), (Values{{4, 0}, {4, 0}}));
}

TEST_F(CommandTest, AReconnectWithNoDeviceEmptiesTheListSilently) {
    DeviceManager& devices = Connect(TwoDevices);
    ASSERT_TRUE(host::SetDevicePresent("Other", false));
    ASSERT_TRUE(host::SetDevicePresent("Ring-A1", false));
    Send(145);
    // With no device present, the reconnect logs nothing, not even the "devices > 0" line.
    EXPECT_THAT(Log(), IsEmpty());
    EXPECT_TRUE(devices.ConnectedDevices.empty());
}

}  // namespace
}  // namespace kestrane
