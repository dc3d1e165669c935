#include <gtest/gtest.h>

#include <functional>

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
    void Connect(const std::string& file = DeviceFile({StandardDevice("A", "c0ffee00a1b2")})) {
        UseDevices(file);
        manager_.EnumerateDevices();
        for (std::uint32_t i = 0; i < manager_.EnumeratedDevices.size(); ++i) manager_.ConnectDevice(i);
        ClearDebug();
        host::ClearRecordedCalls();
    }
    BleDevice& Device() { return *manager_.ConnectedDevices.at(0); }
    std::size_t Registrations() { return host::RecordedCalls("BluetoothGATTRegisterEvent").size(); }
    std::size_t Cancellations() { return host::RecordedCalls("BluetoothGATTUnregisterEvent").size(); }
    DeviceManager manager_{DeviceManager::WithoutEndpoints{}};
};

TEST_F(Subscriptions, FollowTheReferenceCount) {
    Connect();
    struct Step {
        const char* what;
        bool subscribe;
        std::int32_t flag;
        std::int32_t count;
        std::size_t registrations;
        std::size_t cancellations;
        bool notifying;
    };
    const Step steps[] = {
        {"first subscribe registers", true, 1, 1, 1, 0, true},
        {"second subscribe only counts", true, 1, 2, 1, 0, true},
        {"unsubscribe with two left only counts", false, 1, 1, 1, 0, true},
        {"unsubscribe of the last cancels", false, 0, 0, 1, 1, false},
        {"subscribe again registers again", true, 1, 1, 2, 1, true},
        {"cancel", false, 0, 0, 2, 2, false},
        {"unsubscribe with none goes negative", false, 0, -1, 2, 2, false},
        {"subscribe from -1 registers", true, 1, 0, 3, 2, true},
        {"count 0 is not 1: nothing is cancelled", false, 1, -1, 3, 2, true},
        {"still counting", true, 1, 0, 3, 2, true},
        {"back at 1", true, 1, 1, 3, 2, true},
        {"now it cancels", false, 0, 0, 3, 3, false},
    };
    for (const Step& s : steps) {
        if (s.subscribe)
            manager_.SubscribeGesture(0);
        else
            manager_.UnsubscribeGesture(0);
        EXPECT_EQ(Device().GestureSubscribed, s.flag) << s.what;
        EXPECT_EQ(Device().GestureSubscriberCount, s.count) << s.what;
        EXPECT_EQ(Registrations(), s.registrations) << s.what;
        EXPECT_EQ(Cancellations(), s.cancellations) << s.what;
        EXPECT_EQ(host::DeviceNotifying("A", 0x0208), s.notifying) << s.what;
    }
    // The other characteristics were never touched.
    EXPECT_EQ(Device().Pose6DSubscriberCount, 0);
    EXPECT_FALSE(host::DeviceNotifying("A", 0x0205));
}

TEST_F(Subscriptions, TurnNotificationsOnThenOffWithTheirLines) {
    Connect();
    manager_.SubscribePose6D(0);
    EXPECT_EQ(Debug(), OpenLines + "DESCRIPTOR: A\nValue Set\nEvent registered\n");
    EXPECT_NE(Device().Pose6DEventHandle, nullptr);
    ClearDebug();
    manager_.UnsubscribePose6D(0);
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
    EXPECT_EQ(host::RecordedCalls("CloseHandle").size(), 2u);
    auto registration = host::RecordedCalls("BluetoothGATTRegisterEvent").at(0).args;
    // service handle, event type 0, one characteristic, its handle, context = index 0, flags
    EXPECT_EQ(registration.substr(registration.find(',')), ", 0, 1, 2, null, 0");
}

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

const std::uint32_t Refused = static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));

INSTANTIATE_TEST_SUITE_P(
    Rows, SubscriptionFailure,
    ::testing::Values(
        FailureCase{"descriptors not read on subscribe", "BluetoothGATTGetDescriptors", Refused, false,
                    OpenLines + "Failure descriptor\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 1);
                        EXPECT_EQ(d.ButtonSubscriberCount, 1);
                        EXPECT_EQ(d.ButtonEventHandle, nullptr);
                        EXPECT_FALSE(host::DeviceNotifying("A", 0x0207));
                    }},
        FailureCase{"descriptor not written on subscribe", "BluetoothGATTSetDescriptorValue", Refused, false,
                    OpenLines + "DESCRIPTOR: A\nFailure Get DValue\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 1);
                        EXPECT_EQ(d.ButtonEventHandle, nullptr);
                        EXPECT_FALSE(host::DeviceNotifying("A", 0x0207));
                    }},
        FailureCase{"registration refused", "BluetoothGATTRegisterEvent", Refused, false,
                    OpenLines + "DESCRIPTOR: A\nValue Set\nFAILED EVENT REG\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 1);
                        EXPECT_EQ(d.ButtonSubscriberCount, 1);
                        EXPECT_EQ(d.ButtonEventHandle, nullptr);
                        EXPECT_EQ(host::RecordedCalls("CloseHandle").size(), 1u);
                    }},
        FailureCase{"descriptors not read on unsubscribe", "BluetoothGATTGetDescriptors", Refused, true,
                    OpenLines + "Failure descriptor\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 0);
                        EXPECT_EQ(d.ButtonSubscriberCount, 0);
                        EXPECT_TRUE(host::DeviceNotifying("A", 0x0207));  // registration left in force
                        EXPECT_TRUE(host::RecordedCalls("BluetoothGATTUnregisterEvent").empty());
                    }},
        FailureCase{"descriptor not written on unsubscribe", "BluetoothGATTSetDescriptorValue", Refused, true,
                    OpenLines + "DESCRIPTOR: A\nFailure Get DValue\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 0);
                        EXPECT_EQ(d.ButtonSubscriberCount, 0);
                        EXPECT_TRUE(host::RecordedCalls("BluetoothGATTUnregisterEvent").empty());
                    }},
        FailureCase{"cancellation refused", "BluetoothGATTUnregisterEvent", Refused, true,
                    OpenLines + "DESCRIPTOR: A\nFAILED EVENT unREG\n",
                    [](const BleDevice& d) {
                        EXPECT_EQ(d.ButtonSubscribed, 0);
                        EXPECT_EQ(d.ButtonSubscriberCount, 0);
                        EXPECT_FALSE(host::DeviceNotifying("A", 0x0207));
                    }}),
    testing::CaseName());

TEST_F(Subscriptions, WithoutAClientConfigurationDescriptorNothingIsRegistered) {
    Connect(DeviceFile({R"({"name":"A","address":"c0ffee00a1b2","services":[
        {"uuid":"00000002-0000-1000-8000-a0e5e9000000","characteristics":[
        {"uuid":"00000205-0000-1000-8000-a0e5e9000000","properties":["notify"],"descriptors":["2901"]}]}]})"}));
    manager_.SubscribePose6D(0);
    EXPECT_EQ(Debug(), OpenLines);
    EXPECT_TRUE(host::RecordedCalls("BluetoothGATTSetDescriptorValue").empty());
    EXPECT_EQ(Device().Pose6DSubscribed, 1);
    EXPECT_EQ(Device().Pose6DSubscriberCount, 1);
    EXPECT_EQ(Device().Pose6DEventHandle, nullptr);
}

TEST_F(Subscriptions, AFailedRegistrationIsNotRetriedAndItsEmptyHandleIsStillCancelled) {
    Connect();
    host::FailCall("BluetoothGATTRegisterEvent", 1, Refused);
    manager_.SubscribePoint2D(0);
    manager_.SubscribePoint2D(0);
    EXPECT_EQ(Registrations(), 1u);
    manager_.UnsubscribePoint2D(0);
    ClearDebug();
    manager_.UnsubscribePoint2D(0);
    EXPECT_EQ(Debug(), OpenLines + "DESCRIPTOR: A\nFAILED EVENT unREG\n");
    EXPECT_EQ(host::RecordedCalls("BluetoothGATTUnregisterEvent").at(0).args, "null, 0");
    EXPECT_EQ(Device().Point2DSubscribed, 0);
    EXPECT_EQ(Device().Point2DSubscriberCount, 0);
}

}  // namespace
}  // namespace kestrane
