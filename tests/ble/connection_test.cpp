/*
 * Tests DeviceManager::ConnectDevice and OpenBleService against the HostTest fixture's simulated
 * platform, where device files built with DeviceFile, StandardDevice or ExplicitDevice decide
 * which services and characteristics each device reports. Most tests load a file with UseDevices,
 * enumerate it through Enumerated, connect, and then check three things: the debug log text, the
 * records copied into the BleDevice, and the argument strings of the platform calls the host
 * recorded. host::FailCall makes the nth call of a named function fail with a given code. The
 * OpenServiceFailure table pairs each injected failure with the exact log it must produce.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ble/device_manager.h"
#include "ble/uuids.h"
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

// Tests use this to show that a service or characteristic record was left untouched because its
// query failed or matched nothing. A zero length returns true.
bool AllZero(const void* p, std::size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}
// Covers the whole object through sizeof, padding bytes included, so a record counts as untouched
// only if it was never written.
template <typename T>
bool AllZero(const T& record) { return AllZero(&record, sizeof record); }

// A device with an explicit layout: services given as {uuid, [characteristic uuids]}.
std::string ExplicitDevice(const std::string& name, const std::string& address,
                           const std::vector<std::pair<std::string, std::vector<std::string>>>& services) {
    // Builds the JSON by plain concatenation with no escaping, so names and UUIDs must not contain
    // quotes or backslashes. Example: {{"180f", {"2a19"}}} gives a services array holding one
    // service with uuid 180f and one characteristic with uuid 2a19.
    std::string out = "{\"name\":\"" + name + "\",\"address\":\"" + address + "\",\"services\":[";
    for (std::size_t s = 0; s < services.size(); ++s) {
        // The comma is written only from the second entry on, which keeps the array valid JSON.
        out += (s ? "," : "") + std::string("{\"uuid\":\"") + services[s].first + "\",\"characteristics\":[";
        // Every characteristic gets only the read property.
        for (std::size_t c = 0; c < services[s].second.size(); ++c)
            out += (c ? "," : "") + std::string("{\"uuid\":\"") + services[s].second[c] +
                   "\",\"properties\":[\"read\"]}";
        // Closes this service's characteristic array and the service object.
        out += "]}";
    }
    return out + "]}";
}

// Builds a full UUID from four hex digits. For example, Kestrane("0205") gives
// "00000205-0000-1000-8000-a0e5e9000000". Values of any other length break the 8-digit first
// group.
std::string Kestrane(const char* value) { return std::string("0000") + value + "-0000-1000-8000-a0e5e9000000"; }

// Each test gets a new fixture, so the manager and the host's recorded calls start empty.
class Connection : public HostTest {
protected:
    // Clears the log after enumeration, so that Debug() in each test holds only what ConnectDevice
    // and later calls write.
    DeviceManager& Enumerated(const std::string& file) {
        UseDevices(file);
        manager_.EnumerateDevices();
        ClearDebug();
        return manager_;
    }
    // Built with the WithoutEndpoints tag. Tests that construct their own manager pass the same
    // tag.
    DeviceManager manager_{DeviceManager::WithoutEndpoints{}};
};

TEST_F(Connection, AStandardDeviceIsConnectedWithEveryCharacteristic) {
    auto& m = Enumerated(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2")}));
    m.ConnectDevice(0);
    // The first Success belongs to the service query, which names only the Kestrane service as
    // found. The four Success blocks after it are the characteristic queries for the Kestrane,
    // control, OTA and battery services, in that order.
    EXPECT_EQ(Debug(),
              "Success\nfound kestrane\n"
              "Success\nfound pose6D\nfound point2d\nfound button\nfound gesture\n"
              "Success\nfound ncontrolchar\n"
              "Success\nfound ota control\nfound ota data\nfound ota info\nfound ota status\n"
              "Success\nfound battery\n");
    ASSERT_EQ(m.ConnectedDevices.size(), 1u);
    const BleDevice& d = *m.ConnectedDevices[0];
    // The connected entry is the same pointer as the enumerated one, not a copy.
    EXPECT_EQ(&d, m.EnumeratedDevices[0]);
    EXPECT_EQ(ShortUuidValue(d.KestraneGattService.ServiceUuid), 0x0002);
    EXPECT_EQ(ShortUuidValue(d.ControlService.ServiceUuid), 0x0004);
    EXPECT_EQ(ShortUuidValue(d.OtaService.ServiceUuid), 0x0001);
    EXPECT_EQ(ShortUuidValue(d.BatteryService.ServiceUuid), 0x180F);
    // Each row names a characteristic, its expected short value and the service it must belong to.
    // The loop checks that the characteristic's ServiceHandle equals that service's
    // AttributeHandle.
    struct { const BTH_LE_GATT_CHARACTERISTIC& c; std::uint16_t value; const BTH_LE_GATT_SERVICE& in; } fields[] = {
        {d.Pose6DChar, 0x0205, d.KestraneGattService}, {d.Point2DChar, 0x0206, d.KestraneGattService},
        {d.ButtonChar, 0x0207, d.KestraneGattService},  {d.GestureChar, 0x0208, d.KestraneGattService},
        {d.NControlChar, 0x0402, d.ControlService},     {d.OtaControlChar, 0x0102, d.OtaService},
        {d.OtaDataChar, 0x0103, d.OtaService},          {d.OtaInfoChar, 0x0107, d.OtaService},
        {d.OtaStatusChar, 0x0109, d.OtaService},        {d.BatteryLevelChar, 0x2A19, d.BatteryService}};
    for (const auto& f : fields) {
        EXPECT_EQ(ShortUuidValue(f.c.CharacteristicUuid), f.value);
        EXPECT_EQ(f.c.ServiceHandle, f.in.AttributeHandle);
    }
    // Records are stored exactly as the platform returned them.
    std::array<BTH_LE_GATT_CHARACTERISTIC, 9> platformRecords{};
    USHORT got = 0;
    BTH_LE_GATT_SERVICE service = d.KestraneGattService;
    // Repeats the Kestrane characteristic query with capacity 9 and compares the first record byte
    // for byte with the stored Pose6DChar.
    ASSERT_EQ(platform::BluetoothGATTGetCharacteristics(d.DeviceHandle, &service, 9, platformRecords.data(), &got, 0), S_OK);
    EXPECT_EQ(std::memcmp(&platformRecords[0], &d.Pose6DChar, sizeof d.Pose6DChar), 0);

    auto queries = host::RecordedCalls("BluetoothGATTGetCharacteristics");
    ASSERT_GE(queries.size(), 4u);
    // These are the capacities passed to the four characteristic queries in call order (Kestrane
    // 9, control 3, OTA 5, battery 3). Each is matched as a substring of the recorded argument
    // text.
    const char* capacities[] = {", 9, ", ", 3, ", ", 5, ", ", 3, "};
    for (int i = 0; i < 4; ++i) EXPECT_NE(queries[static_cast<std::size_t>(i)].args.find(capacities[i]), std::string::npos);
    // The service query holds at most 10 services, which is why the eleven-service test fails.
    EXPECT_NE(host::RecordedCalls("BluetoothGATTGetServices").at(0).args.find(", 10, "), std::string::npos);
}

TEST_F(Connection, ABatteryOnlyDeviceIsConnectedAndTheAbsentServicesAreStillQueried) {
    auto& m = Enumerated(DeviceFile({ExplicitDevice("Cell", "c0ffee00a1b2", {{"180f", {"2a19"}}})}));
    m.ConnectDevice(0);
    // The service query succeeds and logs no found line for Kestrane. The three absent services
    // each log FAILURE CHAR, and only the battery query succeeds.
    EXPECT_EQ(Debug(), "Success\nFAILURE CHAR\nFAILURE CHAR\nFAILURE CHAR\nSuccess\nfound battery\n");
    ASSERT_EQ(m.ConnectedDevices.size(), 1u);
    const BleDevice& d = *m.ConnectedDevices[0];
    EXPECT_TRUE(AllZero(d.KestraneGattService));
    EXPECT_TRUE(AllZero(d.Pose6DChar));
    EXPECT_TRUE(AllZero(d.OtaControlChar));
    EXPECT_FALSE(AllZero(d.BatteryLevelChar));
    // All four characteristic queries are still made, even for services the device does not have.
    EXPECT_EQ(host::RecordedCalls("BluetoothGATTGetCharacteristics").size(), 4u);
}

TEST_F(Connection, ADeviceWithoutARecognisedServiceIsNotConnected) {
    // Neither 1800 nor 0003 has a recognised low 16-bit value, so only the service query runs.
    auto& m = Enumerated(DeviceFile({ExplicitDevice("Odd", "c0ffee00a1b2", {{"1800", {"2a00"}}, {"0003", {}}})}));
    m.ConnectDevice(0);
    EXPECT_EQ(Debug(), "Success\n");
    EXPECT_TRUE(m.ConnectedDevices.empty());
    // With no recognised service, no characteristic query is made and nothing is appended.
    EXPECT_TRUE(host::RecordedCalls("BluetoothGATTGetCharacteristics").empty());
}

// "12340002-…" gives 0x0002, so it counts as the Kestrane service. "abcd0205-…" gives 0x0205, so
// it counts as Pose6D. The device that reports the short forms reaches the same result.
TEST_F(Connection, ServicesAreRecognisedByTheLow16BitsOfTheirFirstGroup) {
    auto& m = Enumerated(DeviceFile({
        ExplicitDevice("Long", "c0ffee00a1b2", {{"12340002-aaaa-bbbb-cccc-ddddeeeeffff", {"abcd0205-0000-0000-0000-000000000000"}}}),
        ExplicitDevice("Short", "c0ffee00a1b3", {{"0002", {"0205"}}}),
    }));
    m.ConnectDevice(0);
    m.ConnectDevice(1);
    ASSERT_EQ(m.ConnectedDevices.size(), 2u);
    for (BleDevice* d : m.ConnectedDevices) {
        EXPECT_EQ(ShortUuidValue(d->KestraneGattService.ServiceUuid), 0x0002);
        EXPECT_EQ(ShortUuidValue(d->Pose6DChar.CharacteristicUuid), 0x0205);
    }
    // IsShortUuid keeps the form the platform reported: full for the first device and short for
    // the second.
    EXPECT_FALSE(m.ConnectedDevices[0]->KestraneGattService.ServiceUuid.IsShortUuid);
    EXPECT_TRUE(m.ConnectedDevices[1]->KestraneGattService.ServiceUuid.IsShortUuid);
}

TEST_F(Connection, ALaterServiceOrCharacteristicWithTheSameValueWins) {
    auto& m = Enumerated(DeviceFile({ExplicitDevice(
        "Twice", "c0ffee00a1b2", {{Kestrane("0002"), {}}, {Kestrane("0002"), {Kestrane("0207"), Kestrane("0207")}}})}));
    m.ConnectDevice(0);
    // Each match overwrites the stored record, so both the service and the button are logged twice
    // and the later one is kept. The Kestrane characteristic query fails for the control and OTA
    // services, which are absent.
    EXPECT_EQ(Debug(), "Success\nfound kestrane\nfound kestrane\nSuccess\nfound button\nfound button\n"
                       "FAILURE CHAR\nFAILURE CHAR\nFAILURE CHAR\n");
    const BleDevice& d = *m.ConnectedDevices.at(0);
    // The second service starts after the first one's single handle.
    EXPECT_EQ(d.KestraneGattService.AttributeHandle, 2);
    // Handle 5 belongs to the later of the two button characteristics, the one that was kept.
    EXPECT_EQ(d.ButtonChar.AttributeHandle, 5);
}

TEST_F(Connection, MoreCharacteristicsThanTheQueryHoldsFailThatQueryOnly) {
    // Ten characteristics are one more than the Kestrane query's capacity of 9.
    std::vector<std::string> ten(10, Kestrane("0205"));
    auto& m = Enumerated(DeviceFile({ExplicitDevice("Many", "c0ffee00a1b2", {{Kestrane("0002"), ten}, {"180f", {"2a19"}}})}));
    m.ConnectDevice(0);
    // Only the Kestrane characteristic query fails from the overflow. The control and OTA queries
    // fail because those services are absent, and the battery query still succeeds.
    EXPECT_EQ(Debug(), "Success\nfound kestrane\nFAILURE CHAR\nFAILURE CHAR\nFAILURE CHAR\nSuccess\nfound battery\n");
    const BleDevice& d = *m.ConnectedDevices.at(0);
    EXPECT_TRUE(AllZero(d.Pose6DChar));
}

TEST_F(Connection, MoreThanTenServicesFailTheServiceQuery) {
    // Eleven services exceed the service query's capacity of 10, so the whole connection fails
    // with no characteristic query.
    std::vector<std::pair<std::string, std::vector<std::string>>> services(11, {Kestrane("0002"), {}});
    auto& m = Enumerated(DeviceFile({ExplicitDevice("Many", "c0ffee00a1b2", services)}));
    m.ConnectDevice(0);
    EXPECT_EQ(Debug(), "FAILURE\n");
    EXPECT_TRUE(m.ConnectedDevices.empty());
}

TEST_F(Connection, ConnectingTwiceAppendsTheSameRecordTwice) {
    auto& m = Enumerated(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2")}));
    m.ConnectDevice(0);
    m.ConnectDevice(0);
    ASSERT_EQ(m.ConnectedDevices.size(), 2u);
    // No duplicate check exists, so the list holds the same pointer twice.
    EXPECT_EQ(m.ConnectedDevices[0], m.ConnectedDevices[1]);
    // FindConnectedDevice returns the last exact match, which is index 1 here.
    EXPECT_EQ(m.FindConnectedDevice("Ring-A1"), 1);
}

TEST_F(Connection, ARecordNeverAssociatedIsSkippedSilently) {
    // With "interface":false, enumeration never associates the record, so ConnectDevice returns
    // without logging or querying.
    auto& m = Enumerated(DeviceFile({StandardDevice("NoLink", "c0ffee00a1b2", "\"interface\":false")}));
    ASSERT_EQ(m.EnumeratedDevices.size(), 1u);
    m.ConnectDevice(0);
    EXPECT_EQ(Debug(), "");
    EXPECT_TRUE(m.ConnectedDevices.empty());
    EXPECT_TRUE(host::RecordedCalls("BluetoothGATTGetServices").empty());
}

TEST_F(Connection, FailedQueriesAreLoggedAndTheRestGoesOn) {
    auto& m = Enumerated(DeviceFile({StandardDevice("A", "c0ffee00a1b2"), StandardDevice("B", "c0ffee00a1b3")}));
    // Device A's service query is the first GetServices call and fails. A therefore makes no
    // characteristic calls, so the third GetCharacteristics call is B's OTA query (Kestrane 1,
    // control 2, OTA 3).
    host::FailCall("BluetoothGATTGetServices", 1, static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)));
    host::FailCall("BluetoothGATTGetCharacteristics", 3, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    m.ConnectDevice(0);
    // A's failed service query logs FAILURE and appends nothing.
    EXPECT_EQ(Debug(), "FAILURE\n");
    ClearDebug();
    m.ConnectDevice(1);
    EXPECT_EQ(Debug(), "Success\nfound kestrane\n"
                       "Success\nfound pose6D\nfound point2d\nfound button\nfound gesture\n"
                       "Success\nfound ncontrolchar\n"
                       "FAILURE CHAR\n"
                       "Success\nfound battery\n");
    ASSERT_EQ(m.ConnectedDevices.size(), 1u);
    // The failed OTA query leaves that record zero, while B is still connected.
    EXPECT_TRUE(AllZero(m.ConnectedDevices[0]->OtaControlChar));
    EXPECT_EQ(m.ConnectedDevices[0]->Name, L"B");
}

TEST_F(Connection, ADeviceThatWentAwayFailsItsServiceQuery) {
    auto& m = Enumerated(DeviceFile({StandardDevice("A", "c0ffee00a1b2")}));
    // The device is removed after enumeration, so its stored handle no longer answers the service
    // query.
    ASSERT_TRUE(host::SetDevicePresent("A", false));
    m.ConnectDevice(0);
    EXPECT_EQ(Debug(), "FAILURE\n");
    EXPECT_TRUE(m.ConnectedDevices.empty());
}

// --- OpenBleService ---

std::string ServicePath(const std::string& uuid, const std::string& address, const char* position) {
    // Builds the service interface path the simulated host reports, from a service UUID, an
    // address and a trailing position group. Tests pass them in upper case to match the logged
    // path.
    return "\\\\?\\BTHLEDEVICE#{" + uuid + "}_DEV_VID&000000_PID&0000_REV&0000_" + address + "#8&1A2B3C4D&0&" + position +
           "#{" + uuid + "}";
}

class OpenService : public HostTest {};

TEST_F(OpenService, OpensTheMatchingDevicesServiceInterface) {
    UseDevices(DeviceFile({StandardDevice("A", "c0ffee00a1b2"), StandardDevice("B", "c0ffee00a1b3")}));
    // The hardware ID carries its NUL terminator: 22 characters plus NUL gives 23.
    HANDLE h = OpenBleService(ControlServiceUuid, std::wstring(L"BTHLE\\Dev_c0ffee00a1b3\0", 23));
    // Owns the handle so it is closed when the test ends.
    platform::UniqueHandle owned(h);
    ASSERT_TRUE(owned.valid());
    std::string path = ServicePath("00000004-0000-1000-8000-A0E5E9000000", "C0FFEE00A1B3", "0002");
    // A's interface is compared first and its tail 1b2 does not match 1b3. B's interface matches,
    // and only that one is opened.
    EXPECT_EQ(Debug(), "Name: 1b3 Path: 1b2\nName: 1b3 Path: 1b3\nOpenBleService Opening interface:" + path + "\n");
    auto opens = host::RecordedCalls("CreateFileW");
    ASSERT_EQ(opens.size(), 1u);
    // These arguments differ from the ones enumeration uses for device interfaces.
    EXPECT_EQ(opens[0].args, path + ", 0xc0000000, 3, null, 3, 0x0, null");
    // The set is requested with the service UUID in lower case, while the path it yields is upper
    // case.
    EXPECT_EQ(host::RecordedCalls("SetupDiGetClassDevsW").at(0).args,
              "{00000004-0000-1000-8000-a0e5e9000000}, null, null, 0x12");
    EXPECT_EQ(host::RecordedCalls("SetupDiDestroyDeviceInfoList").size(), 1u);

    // The handle reaches that service of that device.
    std::array<BTH_LE_GATT_SERVICE, 10> services{};
    USHORT count = 0;
    // The returned handle exposes exactly one service, the control service (0x0004).
    ASSERT_EQ(platform::BluetoothGATTGetServices(h, 10, services.data(), &count, 0), S_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ShortUuidValue(services[0].ServiceUuid), 0x0004);
}

TEST_F(OpenService, FindsTheBatteryServiceByItsFullUuid) {
    UseDevices(DeviceFile({StandardDevice("A", "c0ffee00a1b2")}));
    platform::UniqueHandle h(OpenBleService(BatteryServiceUuid, L"BTHLE\\Dev_c0ffee00a1b2"));
    EXPECT_TRUE(h.valid());
}

TEST_F(OpenService, AnUpperCaseHardwareIdFindsNoInterface) {
    UseDevices(DeviceFile({StandardDevice("A", "c0ffee00a1b2")}));
    // The tail comparison is case-sensitive: "1B2" does not equal "1b2", so nothing is found, but
    // the set is still destroyed.
    EXPECT_EQ(OpenBleService(KestraneServiceUuid, L"BTHLE\\Dev_C0FFEE00A1B2"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Debug(), "Name: 1B2 Path: 1b2\nOpenBleService device not found\n");
    EXPECT_EQ(host::RecordedCalls("SetupDiDestroyDeviceInfoList").size(), 1u);
}

TEST_F(OpenService, StopsAtTheFirstMatchEvenWhenItCannotBeOpened) {
    // Both addresses end in "a1b2", so A's interface already matches B's hardware ID.
    UseDevices(DeviceFile({StandardDevice("A", "c0ffee00a1b2"), StandardDevice("B", "ffffffffa1b2")}));
    host::FailCall("CreateFileW", 1, ERROR_ACCESS_DENIED);
    // The search stops at A's interface even though CreateFileW fails there, so B's interface is
    // never tried.
    EXPECT_EQ(OpenBleService(KestraneServiceUuid, L"BTHLE\\Dev_ffffffffa1b2"), INVALID_HANDLE_VALUE);
    std::string path = ServicePath("00000002-0000-1000-8000-A0E5E9000000", "C0FFEE00A1B2", "0001");
    EXPECT_EQ(Debug(), "Name: 1b2 Path: 1b2\nOpenBleService Opening interface:" + path +
                           "\nOpenBleService (hService == INVALID_HANDLE_VALUE) GetLastError() = 5\n");
    EXPECT_EQ(host::RecordedCalls("CreateFileW").size(), 1u);
    EXPECT_EQ(host::RecordedCalls("SetupDiDestroyDeviceInfoList").size(), 1u);
}

// A row for one injected failure: a label, the call to fail, which occurrence fails, the code to
// set and the full expected log.
struct OpenFailure {
    const char* what;
    const char* call;
    unsigned nth;
    std::uint32_t code;
    std::string debug;
};

class OpenServiceFailure : public HostTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenServiceFailure, LogsItsLineReturnsTheInvalidHandleAndReleasesTheSet) {
    const OpenFailure& c = GetParam();
    UseDevices(DeviceFile({StandardDevice("A", "c0ffee00a1b2")}));
    host::FailCall(c.call, c.nth, c.code);
    EXPECT_EQ(OpenBleService(OtaServiceUuid, L"BTHLE\\Dev_c0ffee00a1b2"), INVALID_HANDLE_VALUE) << c.what;
    EXPECT_EQ(Debug(), c.debug) << c.what;
    // When the set call itself fails, there is no set to destroy.
    bool setObtained = std::string(c.call) != "SetupDiGetClassDevsW";
    EXPECT_EQ(host::RecordedCalls("SetupDiDestroyDeviceInfoList").size(), setObtained ? 1u : 0u) << c.what;
    // Every failure in the table comes before an interface is opened.
    EXPECT_TRUE(host::RecordedCalls("CreateFileW").empty()) << c.what;
}

// The OTA service path's detail: offset of the path, then its characters and NUL.
const std::size_t DetailBytes =
    offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
    (ServicePath("00000001-0000-1000-8000-a0e5e9000000", "c0ffee00a1b2", "0003").size() + 1) * sizeof(WCHAR);

// The two detail rows differ by occurrence. Call 1 is the size query and call 2 is the read into
// the allocated buffer. The allocation row expects DetailBytes plus two bytes in its message.
INSTANTIATE_TEST_SUITE_P(
    Rows, OpenServiceFailure,
    ::testing::Values(
        OpenFailure{"set not obtained", "SetupDiGetClassDevsW", 1, ERROR_ACCESS_DENIED,
                    "OpenBleServiceSetupDiGetClassDevs failed"},
        OpenFailure{"enumeration error", "SetupDiEnumDeviceInterfaces", 1, ERROR_ACCESS_DENIED,
                    "OpenBleService:ERROR SetupDiEnumDeviceInterfaces failed:5\n"},
        OpenFailure{"detail size error", "SetupDiGetDeviceInterfaceDetailW", 1, ERROR_INVALID_PARAMETER,
                    "OpenBleService:ERROR SetupDiGetDeviceInterfaceDetail failed 87\n"},
        OpenFailure{"allocation", "HeapAlloc", 1, 0,
                    "OpenBleService:ERROR Couldn't allocate " + std::to_string(DetailBytes + 2) +
                        " bytes for device interface details.\n"},
        OpenFailure{"detail read", "SetupDiGetDeviceInterfaceDetailW", 2, ERROR_INVALID_USER_BUFFER,
                    "OpenBleService :ERROR SetupDiGetDeviceInterfaceDetail\n"}),
    testing::CaseName());

}  // namespace
}  // namespace kestrane
