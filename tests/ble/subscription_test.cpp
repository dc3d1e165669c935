/*
 * Checks how subscribing and unsubscribing a device characteristic through DeviceManager drive the
 * platform's calls on a simulated host that records each call. The fixture connects the devices,
 * then clears the debug log and the recorded calls, so each test sees only what its own subscribes
 * and unsubscribes did. One table plays sequences of gesture subscribes and unsubscribes and
 * checks the registrations, the client configuration writes, the cancellations, the flag, the
 * count and whether the device notifies. A second table makes one call fail and checks the logged
 * lines and the device state. The remaining tests pin exact log lines and call arguments, a
 * characteristic without a client configuration descriptor, and a registration that is refused and
 * later retried.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "ble/device_manager.h"
#include "device_files.h"
#include "host_fixture.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`
using testing::DeviceFile;
using testing::HostTest;
using testing::StandardDevice;

// What OpenBleService logs on its way to the input service of c0ffee00a1b2.
const std::string OpenLines =
    "Name: 1b2 Path: 1b2\nOpenBleService Opening interface:\\\\?\\BTHLEDEVICE#{00000002-0000-1000-8000-A0E5E9000000}"
    "_DEV_VID&000000_PID&0000_REV&0000_C0FFEE00A1B2#8&1A2B3C4D&0&0001#{00000002-0000-1000-8000-A0E5E9000000}\n";

class Subscriptions : public HostTest {
protected:
    // Clearing the log and the recorded calls after connecting keeps the connection's own lines
    // and calls out of every later comparison.
    void Connect(const std::string& file = DeviceFile({StandardDevice("A", "c0ffee00a1b2")})) {
        UseDevices(file);
        manager_.EnumerateDevices();
        for (std::uint32_t i = 0; i < manager_.EnumeratedDevices.size(); ++i) manager_.ConnectDevice(i);
        ClearDebug();
        host::ClearRecordedCalls();
    }
    // at(0) throws when no device connected, so a failed connect shows up as an error instead of a
    // bad read.
    BleDevice& Device() { return *manager_.ConnectedDevices.at(0); }
    std::size_t Registrations() { return host::RecordedCalls("BluetoothGATTRegisterEvent").size(); }
    std::size_t Cancellations() { return host::RecordedCalls("BluetoothGATTUnregisterEvent").size(); }
    DeviceManager manager_{DeviceManager::WithoutEndpoints{}};
};

// The code every injected failure in this file returns, built with HRESULT_FROM_WIN32 and held as
// a 32-bit unsigned value.
const std::uint32_t Refused = static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));

// "on" or "off" for each client configuration write, in order, failed ones included.
std::vector<std::string> CccdWrites() {
    std::vector<std::string> out;
    for (const auto& call : host::RecordedCalls("BluetoothGATTSetDescriptorValue")) {
        // ..., descriptor type 2, notify bit, indicate bit, flags
        const std::string on = ", 2, 1, 0, 0";
        // A write counts as "on" only when its argument text ends with ", 2, 1, 0, 0"; any other
        // ending, such as ", 2, 0, 0, 0", counts as "off". The size check keeps compare within the
        // string.
        bool isOn = call.args.size() >= on.size() && call.args.compare(call.args.size() - on.size(), on.size(), on) == 0;
        out.push_back(isOn ? "on" : "off");
    }
    return out;
}

// One table row. registrations, cccdWrites and cancellations are the expected recorded calls. flag
// and count are the expected GestureSubscribed and GestureSubscriberCount. notifying is the
// expected device state of 0x0208.
struct SequenceCase {
    const char* what;
    std::string requests;  // s: subscribe, u: unsubscribe, in order
    const char* failing;   // a call that fails from its first use on, or null
    unsigned failures;     // how many times it fails (0: always)
    std::size_t registrations;
    std::vector<std::string> cccdWrites;
    std::size_t cancellations;
    std::int32_t flag;
    std::int32_t count;
    bool notifying;
};

class SubscriptionSequence : public Subscriptions, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SubscriptionSequence, KeepsTheCountAtOrAboveZeroAndNotificationsOnExactlyWhileSomeoneIsSubscribed) {
    const SequenceCase& c = GetParam();
    Connect();
    // The failure is armed after Connect, so only the calls made by the requests below can fail.
    if (c.failing) host::FailCall(c.failing, 1, Refused, c.failures);
    for (char request : c.requests) {
        if (request == 's')
            manager_.SubscribeGesture(0);
        else
            manager_.UnsubscribeGesture(0);
    }
    EXPECT_EQ(Registrations(), c.registrations);
    EXPECT_EQ(CccdWrites(), c.cccdWrites);
    EXPECT_EQ(Cancellations(), c.cancellations);
    EXPECT_EQ(Device().GestureSubscribed, c.flag);
    EXPECT_EQ(Device().GestureSubscriberCount, c.count);
    EXPECT_EQ(host::DeviceNotifying("A", 0x0208), c.notifying);
    // The other characteristics were never touched.
    EXPECT_EQ(Device().Pose6DSubscriberCount, 0);
    EXPECT_FALSE(host::DeviceNotifying("A", 0x0205));
}

using Writes = std::vector<std::string>;
const char* const NoFault = nullptr;

// Worked row "uusususu": the two leading unsubscribes leave the count at 0 rather than making it
// negative. Then each pair registers, writes on, writes off and cancels, giving 3 registrations,
// six writes and 3 cancellations. In the refused-registration row "ss", the first registration
// fails, so the second subscribe registers again: 2 registrations and a count of 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, SubscriptionSequence,
    ::testing::Values(
        SequenceCase{"first subscribe registers", "s", NoFault, 0, 1, Writes{"on"}, 0, 1, 1, true},
        SequenceCase{"a second subscriber only counts", "ss", NoFault, 0, 1, Writes{"on"}, 0, 1, 2, true},
        SequenceCase{"one of two leaving keeps the registration", "ssu", NoFault, 0, 1, Writes{"on"}, 0, 1, 1, true},
        SequenceCase{"the last leaving cancels", "ssuu", NoFault, 0, 1, Writes{"on", "off"}, 1, 0, 0, false},
        SequenceCase{"subscribing again registers again", "sus", NoFault, 0, 2, Writes{"on", "off", "on"}, 1, 1, 1,
                     true},
        SequenceCase{"an unsubscribe with nobody subscribed changes nothing", "u", NoFault, 0, 0, Writes{}, 0, 0, 0,
                     false},
        SequenceCase{"unbalanced unsubscribes do not pile up", "uuu", NoFault, 0, 0, Writes{}, 0, 0, 0, false},
        SequenceCase{"after an unbalanced unsubscribe a pair still turns notifications off", "usu", NoFault, 0, 1,
                     Writes{"on", "off"}, 1, 0, 0, false},
        SequenceCase{"after unbalanced unsubscribes every pair still turns notifications off", "uusususu", NoFault, 0,
                     3, Writes{"on", "off", "on", "off", "on", "off"}, 3, 0, 0, false},
        SequenceCase{"an unsubscribe after the last one changes nothing", "suu", NoFault, 0, 1, Writes{"on", "off"}, 1,
                     0, 0, false},
        SequenceCase{"a refused registration is tried again by the next subscribe", "ss", "BluetoothGATTRegisterEvent",
                     1, 2, Writes{"on", "on"}, 0, 1, 2, true},
        SequenceCase{"the client whose registration failed still counts", "ssu", "BluetoothGATTRegisterEvent", 1, 2,
                     Writes{"on", "on"}, 0, 1, 1, true},
        SequenceCase{"the retried registration is cancelled by the last leaving", "ssuu", "BluetoothGATTRegisterEvent",
                     1, 2, Writes{"on", "on", "off"}, 1, 0, 0, false},
        SequenceCase{"descriptors that could not be read are read again", "ss", "BluetoothGATTGetDescriptors", 1, 1,
                     Writes{"on"}, 0, 1, 2, true},
        SequenceCase{"a descriptor that could not be written is written again", "ss",
                     "BluetoothGATTSetDescriptorValue", 1, 1, Writes{"on", "on"}, 0, 1, 2, true},
        SequenceCase{"without any registration the last leaving turns notifications off and cancels nothing", "ssuu",
                     "BluetoothGATTRegisterEvent", 0, 2, Writes{"on", "on", "off"}, 0, 0, 0, false},
        SequenceCase{"a subscribe that never reached the device leaves nothing to turn off", "su",
                     "BluetoothGATTGetDescriptors", 0, 0, Writes{}, 0, 0, 0, false}),
    testing::CaseName());

TEST_F(Subscriptions, TurnNotificationsOnThenOffWithTheirLines) {
    Connect();
    manager_.SubscribePose6D(0);
    // Subscribing opens the service, which logs its lines, then finds the descriptor, sets its
    // value and registers the event.
    EXPECT_EQ(Debug(), OpenLines + "DESCRIPTOR: A\nValue Set\nEvent registered\n");
    EXPECT_NE(Device().Pose6DEventHandle, nullptr);
    ClearDebug();
    manager_.UnsubscribePose6D(0);
    // Unsubscribing opens the service again and logs " unregistered", with its leading space.
    EXPECT_EQ(Debug(), OpenLines + "DESCRIPTOR: A\n unregistered\n");

    auto writes = host::RecordedCalls("BluetoothGATTSetDescriptorValue");
    ASSERT_EQ(writes.size(), 2u);
    // descriptor type 2 (client configuration); notify bit; indicate bit; flags
    EXPECT_EQ(writes[0].args.substr(writes[0].args.find(',', writes[0].args.find(',') + 1)), ", 2, 1, 0, 0");
    EXPECT_EQ(writes[1].args.substr(writes[1].args.find(',', writes[1].args.find(',') + 1)), ", 2, 0, 0, 0");
    // Descriptors are read on the device handle, the rest on the service handle,
    // and every service handle is closed again.
    auto reads = host::RecordedCalls("BluetoothGATTGetDescriptors");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_NE(reads[0].args.find(", 10, "), std::string::npos);
    // Two service opens, one for the subscribe and one for the unsubscribe, are matched by two
    // closes.
    EXPECT_EQ(host::RecordedCalls("CloseHandle").size(), 2u);
    auto registration = host::RecordedCalls("BluetoothGATTRegisterEvent").at(0).args;
    // service handle, event type 0, one characteristic, its handle, context, flags: the context's
    // low 16 bits are the index (0), the registration's number is above them
    std::smatch m;
    // Captures the context argument in hex from the recorded registration.
    ASSERT_TRUE(std::regex_match(registration, m, std::regex(R"(.*, 0, 1, 2, 0x([0-9a-f]+), 0)"))) << registration;
    auto context = std::stoull(m[1], nullptr, 16);
    // For example, a context of 0x10000 would pass: its low 16 bits give index 0 and its
    // registration number above them is 1.
    EXPECT_EQ(context & 0xFFFF, 0u);
    EXPECT_NE(context >> 16, 0u);
}

// One failing call per row. code is the result it returns, onUnsubscribe chooses whether the
// failure hits the unsubscribe after a successful subscribe, debug is the exact expected log, and
// check inspects the device afterwards.
struct FailureCase {
    const char* what;
    const char* call;
    std::uint32_t code;
    bool onUnsubscribe;
    std::string debug;
    std::function<void(const BleDevice&)> check;
};

class SubscriptionFailure : public Subscriptions, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SubscriptionFailure, LogsItsLinesAndLeavesTheFlagAndCountAsDescribed) {
    const FailureCase& c = GetParam();
    Connect();
    // For unsubscribe rows, a successful subscribe comes first and its lines are cleared, so only
    // the unsubscribe's lines are compared.
    if (c.onUnsubscribe) {
        manager_.SubscribeButton(0);
        ClearDebug();
    }
    host::FailCall(c.call, 1, c.code);
    if (c.onUnsubscribe)
        manager_.UnsubscribeButton(0);
    else
        manager_.SubscribeButton(0);
    EXPECT_EQ(Debug(), c.debug) << c.what;
    c.check(Device());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SubscriptionFailure,
    ::testing::Values(
        FailureCase{"descriptors not read on subscribe", "BluetoothGATTGetDescriptors", Refused, false,
                    OpenLines + "Failure descriptor\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 0);  // the next subscribe tries again
                        EXPECT_EQ(d.ButtonSubscriberCount, 1);
                        // No registration was made, so there is no event handle.
                        EXPECT_EQ(d.ButtonEventHandle, nullptr);
                        EXPECT_FALSE(host::DeviceNotifying("A", 0x0207));
                    }},
        FailureCase{"descriptor not written on subscribe", "BluetoothGATTSetDescriptorValue", Refused, false,
                    OpenLines + "DESCRIPTOR: A\nFailure Get DValue\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 0);
                        EXPECT_EQ(d.ButtonSubscriberCount, 1);
                        EXPECT_EQ(d.ButtonEventHandle, nullptr);
                        EXPECT_FALSE(host::DeviceNotifying("A", 0x0207));
                    }},
        FailureCase{"registration refused", "BluetoothGATTRegisterEvent", Refused, false,
                    OpenLines + "DESCRIPTOR: A\nValue Set\nFAILED EVENT REG\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 0);
                        EXPECT_EQ(d.ButtonSubscriberCount, 1);
                        EXPECT_EQ(d.ButtonEventHandle, nullptr);
                        // Even though the registration was refused, the one service handle opened
                        // for it is closed.
                        EXPECT_EQ(host::RecordedCalls("CloseHandle").size(), 1u);
                    }},
        // The device could not be told to stop, but the registration goes
        // all the same: no frame reaches the clients that have left.
        FailureCase{"descriptors not read on unsubscribe", "BluetoothGATTGetDescriptors", Refused, true,
                    OpenLines + "Failure descriptor\n unregistered\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 0);
                        EXPECT_EQ(d.ButtonSubscriberCount, 0);
                        EXPECT_TRUE(host::DeviceNotifying("A", 0x0207));  // still on at the device
                        // The registration is cancelled even though the device could not be told
                        // to stop.
                        EXPECT_EQ(host::RecordedCalls("BluetoothGATTUnregisterEvent").size(), 1u);
                    }},
        FailureCase{"descriptor not written on unsubscribe", "BluetoothGATTSetDescriptorValue", Refused, true,
                    OpenLines + "DESCRIPTOR: A\nFailure Get DValue\n unregistered\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 0);
                        EXPECT_EQ(d.ButtonSubscriberCount, 0);
                        // The write failed, yet the flag and the count are cleared and the
                        // registration is cancelled once.
                        EXPECT_EQ(host::RecordedCalls("BluetoothGATTUnregisterEvent").size(), 1u);
                    }},
        FailureCase{"cancellation refused", "BluetoothGATTUnregisterEvent", Refused, true,
                    OpenLines + "DESCRIPTOR: A\nFAILED EVENT unREG\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 0);
                        EXPECT_EQ(d.ButtonSubscriberCount, 0);
                        // The descriptor write succeeded, so the device stops notifying even
                        // though the cancellation was refused.
                        EXPECT_FALSE(host::DeviceNotifying("A", 0x0207));
                    }}),
    testing::CaseName());

TEST_F(Subscriptions, WithoutAClientConfigurationDescriptorNothingIsRegistered) {
    // The only notify characteristic has just a 2901 descriptor, so there is no client
    // configuration descriptor to write.
    Connect(DeviceFile({R"({"name":"A","address":"c0ffee00a1b2","services":[
        {"uuid":"00000002-0000-1000-8000-a0e5e9000000","characteristics":[
        {"uuid":"00000205-0000-1000-8000-a0e5e9000000","properties":["notify"],"descriptors":["2901"]}]}]})"}));
    manager_.SubscribePose6D(0);
    // Only the service's opening lines are logged: nothing is written and nothing is registered,
    // yet the subscriber still counts.
    EXPECT_EQ(Debug(), OpenLines);
    EXPECT_TRUE(host::RecordedCalls("BluetoothGATTSetDescriptorValue").empty());
    EXPECT_EQ(Device().Pose6DSubscribed, 0);
    EXPECT_EQ(Device().Pose6DSubscriberCount, 1);
    EXPECT_EQ(Device().Pose6DEventHandle, nullptr);
}

TEST_F(Subscriptions, ARefusedRegistrationIsTriedAgainAndNeverCancelledWithAnEmptyHandle) {
    Connect();
    // Registration fails on both of the next two attempts, so both subscribes are refused and the
    // count reaches 2 with the flag still 0.
    host::FailCall("BluetoothGATTRegisterEvent", 1, Refused, 2);
    const std::string refused = OpenLines + "DESCRIPTOR: A\nValue Set\nFAILED EVENT REG\n";
    manager_.SubscribePoint2D(0);
    manager_.SubscribePoint2D(0);
    EXPECT_EQ(Debug(), refused + refused);
    EXPECT_EQ(Registrations(), 2u);
    EXPECT_EQ(Device().Point2DSubscribed, 0);
    EXPECT_EQ(Device().Point2DSubscriberCount, 2);

    manager_.UnsubscribePoint2D(0);
    ClearDebug();
    // The first unsubscribe only lowered the count to 1. This second one reaches 0, turns
    // notifications off at the device, and has no event handle to cancel.
    manager_.UnsubscribePoint2D(0);
    // Notifications go off at the device; there is no registration to cancel.
    EXPECT_EQ(Debug(), OpenLines + "DESCRIPTOR: A\n");
    EXPECT_EQ(Cancellations(), 0u);
    EXPECT_FALSE(host::DeviceNotifying("A", 0x0206));
    EXPECT_EQ(Device().Point2DSubscribed, 0);
    EXPECT_EQ(Device().Point2DSubscriberCount, 0);

    ClearDebug();
    // The two failures are used up, so this subscribe registers and sets the flag.
    manager_.SubscribePoint2D(0);
    EXPECT_EQ(Debug(), OpenLines + "DESCRIPTOR: A\nValue Set\nEvent registered\n");
    EXPECT_EQ(Device().Point2DSubscribed, 1);
    EXPECT_NE(Device().Point2DEventHandle, nullptr);
}

}  // namespace
}  // namespace kestrane
