// The watcher that tells the framed stream of a device's link dropping and
// coming back between two device tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/device_table.h"
#include "device_files.h"
#include "host_fixture.h"
#include "platform/device_nodes.h"
#include "platform/host/host_control.h"

namespace kestrane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::DeviceFile;
using testing::StandardDevice;

// Ring-C3 is listed but not present, so only Ring-A1 (index 0) and Ring-B2 (index 1) connect. The
// watcher then tracks that table.
class DeviceWatcherTest : public testing::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        UseDevices(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2"), StandardDevice("Ring-B2", "c0ffee00a1b3"),
                               StandardDevice("Ring-C3", "c0ffee00a1b4", "\"present\":false")}));
        // The lock lives until SetUp returns, so Track also runs under it.
        auto lock = devices_.LockDevices();
        devices_.EnumerateDevices();
        for (std::uint32_t i = 0; i < devices_.EnumeratedDevices.size(); ++i) devices_.ConnectDevice(i);
        ASSERT_EQ(devices_.ConnectedDevices.size(), 2u);
        watcher_.Track(devices_);
    }

    // The events since the last call, one text each.
    std::vector<std::string> Events() { return std::exchange(events_, {}); }

    // Built without endpoints, so the watcher tests open no sockets.
    DeviceManager devices_{DeviceManager::WithoutEndpoints{}};
    std::vector<std::string> events_;
    // Records each event the watcher tells as one line: kind, index, name, and whether the entry
    // says up or down.
    DeviceWatcher watcher_{[this](framed::EventKind kind, const framed::DeviceEntry& d) {
        const char* what = kind == framed::Disconnected  ? "disconnected"
                           : kind == framed::Reconnected ? "reconnected"
                           : kind == framed::Connected   ? "connected"
                                                         : "other";
        events_.push_back(std::string(what) + " " + std::to_string(d.Index) + " " + d.Name +
                          (d.Connected ? " up" : " down"));
    }};
};

// One case is a series of walks; beforeEachWalk[i] runs before walk i, and events[i] is what that
// walk must tell.
struct WalkCase {
    std::string what;
    std::vector<std::function<void()>> beforeEachWalk;  // one walk after each
    std::vector<std::vector<std::string>> events;       // what each walk tells
};

// Lets a parameterised case print as its description.
std::ostream& operator<<(std::ostream& out, const WalkCase& c) { return out << c.what; }

// Both helpers default to Ring-B2, the device at index 1.
auto Link(bool up, const char* device = "Ring-B2") {
    return [up, device] { host::SetDeviceLink(device, up); };
}
auto Present(bool on, const char* device = "Ring-B2") {
    return [on, device] { host::SetDevicePresent(device, on); };
}
auto Nothing() { return [] {}; }
const std::string Down = "disconnected 1 Ring-B2 down";
const std::string Up = "reconnected 1 Ring-B2 up";
// Ring-C3 is not in the tracked table, so it is told with index 65535 instead of a table index.
const std::string Came = "connected 65535 Ring-C3 up";
const std::string Went = "disconnected 65535 Ring-C3 down";

std::vector<WalkCase> WalkCases() {
    return {
        {"a link drop and its return, each told once", {Link(false), Nothing(), Link(true), Nothing()},
         {{Down}, {}, {Up}, {}}},
        {"a device that leaves counts as down until it is back", {Present(false), Nothing(), Present(true)},
         {{Down}, {}, {Up}}},
        {"a flapping link is told at every change a walk sees",
         {Link(false), Link(true), Link(false), Link(true)}, {{Down}, {Up}, {Down}, {Up}}},
        {"a drop and return between two walks is not seen", {[] {
              // Both changes happen before the next walk, which sees the link up as before and
              // tells nothing.
              host::SetDeviceLink("Ring-B2", false);
              host::SetDeviceLink("Ring-B2", true);
          }},
         {{}}},
        {"a device gone between its lookup and its status counts as down",
         {[] { host::FailCall("CM_Get_DevNode_Status", 2, CR_NO_SUCH_DEVINST); }, Nothing()}, {{Down}, {Up}}},
        {"a device whose instance cannot be learnt counts as down, and is asked again",
         {[] { host::FailCall("CM_Get_Device_Interface_PropertyW", 3, CR_NO_SUCH_DEVICE_INTERFACE); }, Nothing()},
         {{Down}, {Up}}},
        {"a device whose node cannot be found counts as down",
         {[] { host::FailCall("CM_Locate_DevNodeW", 2, CR_NO_SUCH_DEVNODE); }, Nothing()}, {{Down}, {Up}}},
        {"a device the table does not list is told when it appears and when it goes",
         {Present(true, "Ring-C3"), Nothing(), Present(false, "Ring-C3"), Nothing()}, {{Came}, {}, {Went}, {}}},
        {"a device the table does not list counts only while its link is up",
         {[] {
              // Present with its link down, the newcomer is not told. It is told only once its
              // link comes up, and told gone when the link drops.
              host::SetDevicePresent("Ring-C3", true);
              host::SetDeviceLink("Ring-C3", false);
          },
          Link(true, "Ring-C3"), Link(false, "Ring-C3")},
         {{}, {Came}, {Went}}},
        {"a list of devices that cannot be read tells nothing of newcomers",
         {Present(true, "Ring-C3"),
          [] { host::FailCall("CM_Get_Device_Interface_List_SizeW", 1, CR_FAILURE); },
          [] { host::FailCall("CM_Get_Device_Interface_ListW", 1, CR_FAILURE); }, Nothing()},
         {{Came}, {}, {}, {}}},
        {"a list that grew between its size and its read is read again",
         {[] {
              host::SetDevicePresent("Ring-C3", true);
              // A list that is too small for the read is read again in the same walk, so the
              // newcomer is still told.
              host::FailCall("CM_Get_Device_Interface_ListW", 1, CR_BUFFER_SMALL);
          }},
         {{Came}}},
    };
}

class Walks : public DeviceWatcherTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(Walks, TellEachChangeOfALinkOnceWithTheIndexTheDeviceKeeps) {
    const WalkCase& c = GetParam();
    // A case whose two lists differ in length would leave walks unchecked, so it is rejected.
    ASSERT_EQ(c.beforeEachWalk.size(), c.events.size());
    for (std::size_t i = 0; i < c.events.size(); ++i) {
        c.beforeEachWalk[i]();
        watcher_.Poll();
        EXPECT_EQ(Events(), c.events[i]) << "walk " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceWatcher, Walks, ::testing::ValuesIn(WalkCases()));

TEST_F(DeviceWatcherTest, AWalkThatANewerTableOvertookTellsNothing) {
    host::SetDeviceLink("Ring-B2", false);
    // The walk sees B down before the table changes. It is reported only after a newer table has
    // been tracked.
    auto walk = watcher_.Observe();
    // A reconnect of every device comes while the walk is under way: B is
    // gone from it, A keeps index 0.
    host::SetDeviceLink("Ring-B2", true);
    host::SetDevicePresent("Ring-B2", false);
    {
        auto lock = devices_.LockDevices();
        devices_.EnumerateDevices();
        devices_.ConnectedDevices.clear();
        for (std::uint32_t i = 0; i < devices_.EnumeratedDevices.size(); ++i) devices_.ConnectDevice(i);
        ASSERT_EQ(devices_.ConnectedDevices.size(), 1u);
        std::vector<std::string> published;
        // The callback receives the newly published table: only Ring-A1 at index 0, since B is no
        // longer present.
        watcher_.Track(devices_, [&](const DeviceWatcher::Table& table) {
            for (const auto& d : table) published.push_back(d.Name + " " + std::to_string(d.Index));
        });
        EXPECT_THAT(published, ElementsAre("Ring-A1 0"));
    }
    // The walk came from the older table, so its sighting of index 1 is dropped.
    watcher_.Report(walk);
    EXPECT_THAT(Events(), IsEmpty()) << "nothing about index 1 after the table without it";
    host::SetDeviceLink("Ring-A1", false);
    watcher_.Poll();
    EXPECT_THAT(Events(), ElementsAre("disconnected 0 Ring-A1 down")) << "the new table is followed";
}

TEST_F(DeviceWatcherTest, ANewcomerThatANewTableListsIsNoLongerToldOf) {
    host::SetDevicePresent("Ring-C3", true);
    // Ring-C3 is first told as a newcomer at 65535. Once a retracked table lists it at index 2,
    // its drop is told at that index.
    watcher_.Poll();
    EXPECT_THAT(Events(), ElementsAre(Came));
    {
        auto lock = devices_.LockDevices();
        devices_.EnumerateDevices();
        devices_.ConnectedDevices.clear();
        for (std::uint32_t i = 0; i < devices_.EnumeratedDevices.size(); ++i) devices_.ConnectDevice(i);
        watcher_.Track(devices_);
    }
    host::SetDeviceLink("Ring-C3", false);
    watcher_.Poll();
    EXPECT_THAT(Events(), ElementsAre("disconnected 2 Ring-C3 down")) << "followed at its index now";
}

TEST_F(DeviceWatcherTest, AWalkThatNoTableOvertookTellsWhatItSaw) {
    host::SetDeviceLink("Ring-B2", false);
    auto walk = watcher_.Observe();
    host::SetDeviceLink("Ring-B2", true);
    // No table replaced this one during the walk, so the walk's sighting of B down is told even
    // though B is back up.
    watcher_.Report(walk);
    EXPECT_THAT(Events(), ElementsAre(Down));
}

TEST_F(DeviceWatcherTest, TheWalkAsksTheNodeOfEachDeviceAndLearnsItsInstanceOnce) {
    host::SetRecordCalls(true);
    // Two walks: the instance property is asked twice per device in the first walk only, while
    // locate and status are asked per device on each walk.
    watcher_.Poll();
    watcher_.Poll();
    EXPECT_EQ(host::RecordedCalls("CM_Get_Device_Interface_PropertyW").size(), 4u) << "two calls per device, once";
    auto located = host::RecordedCalls("CM_Locate_DevNodeW");
    ASSERT_EQ(located.size(), 4u);
    // Ring-A1's node is located by an instance id that contains its address in upper case.
    EXPECT_EQ(located[0].args, "BTHLE\\DEV_C0FFEE00A1B2\\7&1A2B3C4D&0&C0FFEE00A1B2, 0");
    EXPECT_EQ(host::RecordedCalls("CM_Get_DevNode_Status").size(), 4u);
    EXPECT_THAT(Events(), IsEmpty());
}

}  // namespace
}  // namespace kestrane
