/*
 * Tests DeviceManager::EnumerateDevices and FindConnectedDevice on the simulated host. The log
 * shows enumeration in two passes. First, the device set is walked and each present device with a
 * friendly name gets a BleDevice record, numbered by Ordinal in list order. Then a second set, of
 * interfaces, is walked: each interface path is compared by hardware ID tail with every record,
 * and each match stores the path and a newly opened handle. DiscoveryFailure fails one call per
 * row and checks the log, which records stay unassociated, and that every set obtained is
 * destroyed. FindConnected fills ConnectedDevices by hand to check name lookup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ble/device_manager.h"
#include "device_files.h"
#include "host_fixture.h"
#include "platform/owned.h"
#include "platform/text.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

using testing::DeviceFile;
using testing::HostTest;
using testing::StandardDevice;

// The interface paths the host reports for the two addresses, all in lower case, as the tail
// comparison needs.
const std::wstring PathA1b2 =
    L"\\\\?\\bthle#dev_c0ffee00a1b2#7&1a2b3c4d&0&c0ffee00a1b2#{781aee18-7733-4ce4-add0-91f41c67b592}";
const std::wstring PathA1b3 =
    L"\\\\?\\bthle#dev_c0ffee00a1b3#7&1a2b3c4d&0&c0ffee00a1b3#{781aee18-7733-4ce4-add0-91f41c67b592}";

// Null marks a record that was never associated, and INVALID_HANDLE_VALUE marks one whose
// interface could not be opened, so both count as unusable.
bool Usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

class Discovery : public HostTest {};

TEST_F(Discovery, ListsNamedDevicesInOrderAndOpensTheirInterfaces) {
    UseDevices(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2"), StandardDevice("", "c0ffee00a1b9"),
                           StandardDevice("Ring-A2", "c0ffee00a1b3")}));
    DeviceManager manager{DeviceManager::WithoutEndpoints{}};
    manager.EnumerateDevices();

    // Names are logged in the first pass. In the second pass, each interface logs one comparison
    // per record, and ASSOCIATED follows a match. The unnamed device at 1b9 gets no record, but
    // its interface is still compared. The final ERROR line appears when the interface walk ends,
    // even with nothing failing.
    EXPECT_EQ(Debug(),
              "Ring-A1\n"
              "Ring-A2\n"
              "Device info set handle for all devices attached to system: 0x104\n"
              "Name: 1b2 Path: 1b2\nASSOCIATED"
              "Name: 1b3 Path: 1b2\n"
              "Name: 1b2 Path: 1b9\n"
              "Name: 1b3 Path: 1b9\n"
              "Name: 1b2 Path: 1b3\n"
              "Name: 1b3 Path: 1b3\nASSOCIATED"
              "ERROR\n");
    ASSERT_EQ(manager.EnumeratedDevices.size(), 2u);
    const BleDevice& a1 = *manager.EnumeratedDevices[0];
    const BleDevice& a2 = *manager.EnumeratedDevices[1];
    EXPECT_EQ(a1.Name, L"Ring-A1");
    EXPECT_EQ(a2.Name, L"Ring-A2");
    EXPECT_EQ(a1.Ordinal, 0);
    // Ordinal counts listed records only, so Ring-A2 is 1 even though the unnamed device sits
    // between the two.
    EXPECT_EQ(a2.Ordinal, 1);
    // Stored as a multi-string: 22 characters plus two NULs gives 24.
    EXPECT_EQ(a1.HardwareId, std::wstring(L"BTHLE\\Dev_c0ffee00a1b2\0\0", 24));
    EXPECT_EQ(a1.InterfacePath, PathA1b2);
    EXPECT_EQ(a2.InterfacePath, PathA1b3);
    EXPECT_TRUE(Usable(a1.DeviceHandle));
    EXPECT_TRUE(Usable(a2.DeviceHandle));
    EXPECT_NE(a1.DeviceHandle, a2.DeviceHandle);
    EXPECT_TRUE(manager.ConnectedDevices.empty());

    auto opens = host::RecordedCalls("CreateFileW");
    ASSERT_EQ(opens.size(), 2u);
    // Enumeration opens device interfaces with different share and flag arguments than
    // OpenBleService uses.
    EXPECT_EQ(opens[0].args, platform::ToUtf8(PathA1b2) + ", 0xc0000000, 0, null, 3, 0x80, null");
    auto sets = host::RecordedCalls("SetupDiGetClassDevsW");
    ASSERT_EQ(sets.size(), 2u);
    // Both sets use the same class GUID, the first for the device walk and the second for the
    // interface walk. Only the flags differ.
    EXPECT_EQ(sets[0].args, "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}, null, null, 0x2");
    EXPECT_EQ(sets[1].args, "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}, null, null, 0x16");
    EXPECT_EQ(host::RecordedCalls("SetupDiDestroyDeviceInfoList").size(), 2u);
}

TEST_F(Discovery, WithNoDeviceStillWalksTheInterfaces) {
    DeviceManager manager{DeviceManager::WithoutEndpoints{}};
    manager.EnumerateDevices();
    EXPECT_TRUE(manager.EnumeratedDevices.empty());
    // Even with no device, the interface set is obtained and its walk ends at once with ERROR.
    EXPECT_EQ(Debug(), "Device info set handle for all devices attached to system: 0x104\nERROR\n");
}

TEST_F(Discovery, AnEmptyFriendlyNameIsListedButAMissingOneIsNot) {
    // The first device has an empty name and the second has no name key at all.
    UseDevices(R"({"devices":[{"address":"c0ffee00a1b2","name":""},{"address":"c0ffee00a1b3"}]})");
    DeviceManager manager{DeviceManager::WithoutEndpoints{}};
    manager.EnumerateDevices();
    ASSERT_EQ(manager.EnumeratedDevices.size(), 1u);
    EXPECT_EQ(manager.EnumeratedDevices[0]->Name, L"");
    EXPECT_EQ(manager.EnumeratedDevices[0]->InterfacePath, PathA1b2);
}

TEST_F(Discovery, HiddenDevicesAreNotListed) {
    UseDevices(DeviceFile({StandardDevice("Gone", "c0ffee00a1b2", "\"present\":false"),
                           StandardDevice("Here", "c0ffee00a1b3")}));
    DeviceManager manager{DeviceManager::WithoutEndpoints{}};
    manager.EnumerateDevices();
    ASSERT_EQ(manager.EnumeratedDevices.size(), 1u);
    EXPECT_EQ(manager.EnumeratedDevices[0]->Name, L"Here");
    // Hidden devices are not counted, so the visible one gets Ordinal 0.
    EXPECT_EQ(manager.EnumeratedDevices[0]->Ordinal, 0);
}

TEST_F(Discovery, TwoRecordsSharingATailAreBothAssociatedWithTheSamePath) {
    UseDevices(DeviceFile({StandardDevice("First", "c0ffee00a1b2"),
                           StandardDevice("Second", "c0ffee00a1b3", R"("hardwareId":["BTHLE\\Dev_99a1b2","x"])")}));
    DeviceManager manager{DeviceManager::WithoutEndpoints{}};
    manager.EnumerateDevices();
    ASSERT_EQ(manager.EnumeratedDevices.size(), 2u);
    const BleDevice& first = *manager.EnumeratedDevices[0];
    const BleDevice& second = *manager.EnumeratedDevices[1];
    EXPECT_EQ(first.InterfacePath, PathA1b2);
    EXPECT_EQ(second.InterfacePath, PathA1b2);
    EXPECT_TRUE(Usable(first.DeviceHandle));
    EXPECT_TRUE(Usable(second.DeviceHandle));
    // Each association opens its own handle, so the same path yields two different handles from
    // two CreateFileW calls.
    EXPECT_NE(first.DeviceHandle, second.DeviceHandle);
    // "BTHLE\Dev_99a1b2" is 16 characters, then NUL, "x", NUL and the closing NUL, giving 20.
    EXPECT_EQ(second.HardwareId, std::wstring(L"BTHLE\\Dev_99a1b2\0x\0\0", 20));
    EXPECT_EQ(host::RecordedCalls("CreateFileW").size(), 2u);
}

TEST_F(Discovery, EnumeratingAgainMakesNewRecordsAndKeepsTheOldOnes) {
    UseDevices(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2")}));
    DeviceManager manager{DeviceManager::WithoutEndpoints{}};
    manager.EnumerateDevices();
    BleDevice* old = manager.EnumeratedDevices.at(0);
    manager.ConnectDevice(0);
    manager.EnumerateDevices();
    ASSERT_EQ(manager.EnumeratedDevices.size(), 1u);
    // The enumerated list is replaced, not appended to, and holds a new record.
    EXPECT_NE(manager.EnumeratedDevices[0], old);
    EXPECT_EQ(manager.EnumeratedDevices[0]->Ordinal, 0);
    ASSERT_EQ(manager.ConnectedDevices.size(), 1u);
    // Connected entries keep pointing at the earlier record, which stays readable after
    // re-enumeration.
    EXPECT_EQ(manager.ConnectedDevices[0], old);
    EXPECT_EQ(old->Name, L"Ring-A1");
    EXPECT_TRUE(Usable(manager.EnumeratedDevices[0]->DeviceHandle));
}

struct FailureCase {
    const char* what;
    const char* call;
    unsigned nth;
    std::uint32_t code;
    std::string debug;
    // Runs row-specific checks on the manager after enumeration. It may also keep driving the
    // manager, as the CreateFileW row does.
    std::function<void(DeviceManager&)> check;
};

class DiscoveryFailure : public HostTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DiscoveryFailure, LogsItsLineAndLeavesTheListsAsDescribed) {
    const FailureCase& c = GetParam();
    UseDevices(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2"), StandardDevice("Ring-A2", "c0ffee00a1b3")}));
    host::FailCall(c.call, c.nth, c.code);
    DeviceManager manager{DeviceManager::WithoutEndpoints{}};
    manager.EnumerateDevices();
    EXPECT_EQ(Debug(), c.debug) << c.what;
    c.check(manager);
    // Every set obtained is released, whatever failed.
    auto obtained = host::RecordedCalls("SetupDiGetClassDevsW").size();
    // A failed set call produces no set, so that call is left out of the count expected to be
    // destroyed.
    auto failedSets = std::string(c.call) == "SetupDiGetClassDevsW" ? 1u : 0u;
    EXPECT_EQ(host::RecordedCalls("SetupDiDestroyDeviceInfoList").size(), obtained - failedSets) << c.what;
}

const std::string Listed = "Ring-A1\nRing-A2\n";
const std::string SetLine = "Device info set handle for all devices attached to system: 0x104\n";
// The 1b2 interface matches Ring-A1 on the first comparison and is still compared with Ring-A2.
const std::string FirstInterface = "Name: 1b2 Path: 1b2\nASSOCIATEDName: 1b3 Path: 1b2\n";
// The 1b3 interface matches only on its second comparison, with Ring-A2.
const std::string SecondInterface = "Name: 1b2 Path: 1b3\nName: 1b3 Path: 1b3\nASSOCIATED";

// No interface was matched for this record: its handle is still null and its path empty.
void ExpectUnassociated(const BleDevice& d) {
    EXPECT_EQ(d.DeviceHandle, nullptr);
    EXPECT_TRUE(d.InterfacePath.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DiscoveryFailure,
    ::testing::Values(
        FailureCase{"device set not obtained", "SetupDiGetClassDevsW", 1, ERROR_ACCESS_DENIED, "",
                    [](DeviceManager& m) {
                        EXPECT_TRUE(m.EnumeratedDevices.empty());
                        EXPECT_EQ(host::RecordedCalls("SetupDiGetClassDevsW").size(), 1u);
                    }},
        FailureCase{"enumeration stops with another error", "SetupDiEnumDeviceInfo", 2, ERROR_ACCESS_DENIED,
                    "Ring-A1\n",
                    [](DeviceManager& m) {
                        ASSERT_EQ(m.EnumeratedDevices.size(), 1u);
                        ExpectUnassociated(*m.EnumeratedDevices[0]);
                        EXPECT_EQ(host::RecordedCalls("SetupDiGetClassDevsW").size(), 1u);
                    }},
        FailureCase{"interface set not obtained", "SetupDiGetClassDevsW", 2, ERROR_ACCESS_DENIED,
                    Listed + "INVALID HANDLE VALUE DEVS\n",
                    [](DeviceManager& m) {
                        ASSERT_EQ(m.EnumeratedDevices.size(), 2u);
                        ExpectUnassociated(*m.EnumeratedDevices[0]);
                        ExpectUnassociated(*m.EnumeratedDevices[1]);
                    }},
        FailureCase{"interface enumeration fails", "SetupDiEnumDeviceInterfaces", 2, ERROR_ACCESS_DENIED,
                    Listed + SetLine + FirstInterface + "ERROR\n",
                    [](DeviceManager& m) {
                        EXPECT_NE(m.EnumeratedDevices[0]->DeviceHandle, nullptr);
                        ExpectUnassociated(*m.EnumeratedDevices[1]);
                    }},
        FailureCase{"detail size query fails", "SetupDiGetDeviceInterfaceDetailW", 3, ERROR_INVALID_PARAMETER,
                    Listed + SetLine + FirstInterface + "failed to get buffer length\n",
                    [](DeviceManager& m) {
                        EXPECT_NE(m.EnumeratedDevices[0]->DeviceHandle, nullptr);
                        ExpectUnassociated(*m.EnumeratedDevices[1]);
                    }},
        FailureCase{"detail buffer not allocated", "HeapAlloc", 1, 0,
                    Listed + SetLine + "failed to allocate\n",
                    [](DeviceManager& m) {
                        ExpectUnassociated(*m.EnumeratedDevices[0]);
                        ExpectUnassociated(*m.EnumeratedDevices[1]);
                    }},
        FailureCase{"detail read fails: that interface is skipped", "SetupDiGetDeviceInterfaceDetailW", 2,
                    ERROR_INVALID_USER_BUFFER, Listed + SetLine + SecondInterface + "ERROR\n",
                    [](DeviceManager& m) {
                        ExpectUnassociated(*m.EnumeratedDevices[0]);
                        EXPECT_EQ(m.EnumeratedDevices[1]->InterfacePath, PathA1b3);
                    }},
        FailureCase{"interface cannot be opened: the invalid handle is stored", "CreateFileW", 1,
                    ERROR_SHARING_VIOLATION, Listed + SetLine + FirstInterface + SecondInterface + "ERROR\n",
                    [](DeviceManager& m) {
                        EXPECT_EQ(m.EnumeratedDevices[0]->DeviceHandle, INVALID_HANDLE_VALUE);
                        EXPECT_EQ(m.EnumeratedDevices[0]->InterfacePath, PathA1b2);
                        host::ClearCapturedDebugOutput();
                        m.ConnectDevice(0);
                        EXPECT_EQ(host::CapturedDebugOutput(), "FAILURE\n");
                        EXPECT_TRUE(m.ConnectedDevices.empty());
                    }}),
    testing::CaseName());

TEST_F(Discovery, AFriendlyNameThatCannotBeReadGivesAnEmptyNameWithoutLooping) {
    UseDevices(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2")}));
    // The size query answers, then every read is refused for too small a buffer.
    host::FailCall("SetupDiGetDeviceRegistryPropertyW", 2, ERROR_INSUFFICIENT_BUFFER, 0);
    DeviceManager manager{DeviceManager::WithoutEndpoints{}};
    manager.EnumerateDevices();
    // The name's size was known, so the record is made with what could be read.
    ASSERT_EQ(manager.EnumeratedDevices.size(), 1u);
    EXPECT_EQ(manager.EnumeratedDevices[0]->Name, L"");
    // Fewer than ten property calls shows that the refused read is not retried without limit.
    EXPECT_LT(host::RecordedCalls("SetupDiGetDeviceRegistryPropertyW").size(), 10u);
}

struct FindCase {
    const char* what;
    std::vector<std::wstring> connected;
    std::string selector;
    std::int32_t index;
};

class FindConnected : public HostTest, public ::testing::WithParamInterface<FindCase> {};

// The records vector is sized before any pointer is taken and never grows, so the raw pointers in
// ConnectedDevices stay valid.
TEST_P(FindConnected, ReturnsTheLastExactMatch) {
    const FindCase& c = GetParam();
    DeviceManager manager{DeviceManager::WithoutEndpoints{}};
    std::vector<BleDevice> records(c.connected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].Name = c.connected[i];
        manager.ConnectedDevices.push_back(&records[i]);
    }
    EXPECT_EQ(manager.FindConnectedDevice(c.selector), c.index) << c.what;
    EXPECT_EQ(Debug(), "");
}

// The rows show the lookup rules. The selector is cut at the first 0xCC or NUL byte, and each
// remaining byte is widened to one character. A name must match exactly, with case counted. The
// last match wins, and -1 means no match.
INSTANTIATE_TEST_SUITE_P(
    Rules, FindConnected,
    ::testing::Values(FindCase{"exact name", {L"alpha", L"beta"}, "beta", 1},
                      FindCase{"cut at 0xCC", {L"alpha", L"beta"}, "beta\xCCgarbage", 1},
                      FindCase{"cut at NUL", {L"alpha"}, std::string("alpha\0xy", 8), 0},
                      FindCase{"letter case differs", {L"Alpha"}, "alpha", -1},
                      FindCase{"prefix only", {L"alphabet"}, "alpha", -1},
                      FindCase{"longer selector", {L"alp"}, "alpha", -1},
                      FindCase{"two of the same name: the later", {L"ring", L"x", L"ring"}, "ring", 2},
                      FindCase{"no connected device", {}, "ring", -1},
                      FindCase{"empty selector finds an empty name", {L"a", L""}, "", 1},
                      FindCase{"byte widened to the same character", {L"caf\u00e9"}, "caf\xe9", 0}),
    testing::CaseName());

}  // namespace
}  // namespace kestrane
