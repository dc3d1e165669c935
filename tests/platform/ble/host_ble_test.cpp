// The host's Bluetooth stand-in answers as the platform does.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <mutex>

#include "device_files.h"
#include "host_fixture.h"
#include "platform/device_setup.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/files.h"
#include "platform/gatt.h"
#include "platform/last_error.h"
#include "platform/owned.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`
using testing::DeviceFile;
using testing::HostTest;
using testing::StandardDevice;

class HostBle : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        UseDevices(DeviceFile({StandardDevice("Ring-A1", "C0FFEE00A1B2")}));
    }
    const std::wstring DevicePath =
        L"\\\\?\\bthle#dev_c0ffee00a1b2#7&1a2b3c4d&0&c0ffee00a1b2#{781aee18-7733-4ce4-add0-91f41c67b592}";
};

// Opens the same interface twice, once as given and once in upper case. Both handles must be
// valid, so lookup ignores case and the first open does not block the second even with a share
// mode of 0. An unknown path gives INVALID_HANDLE_VALUE and ERROR_FILE_NOT_FOUND.
TEST_F(HostBle, InterfacePathsOpenWithoutRegardToCaseAndMoreThanOnce) {
    std::wstring upper = DevicePath;
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
    platform::UniqueHandle first(platform::CreateFileW(DevicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    platform::UniqueHandle second(platform::CreateFileW(upper.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(first.valid());
    EXPECT_TRUE(second.valid());
    EXPECT_EQ(platform::CreateFileW(L"\\\\?\\bthle#dev_nothing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The call follows the count-then-fill pattern. A capacity of 0 with a null buffer returns
// ERROR_MORE_DATA and writes the service count, 4, into count. A capacity of 3 is still one short
// and is refused again. A capacity of 10 succeeds and leaves count at 4.
TEST_F(HostBle, AQueryWithTooSmallACapacityReportsTheCount) {
    platform::UniqueHandle device(platform::CreateFileW(DevicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::array<BTH_LE_GATT_SERVICE, 10> services{};
    USHORT count = 0;
    EXPECT_EQ(platform::BluetoothGATTGetServices(device.get(), 0, nullptr, &count, 0), HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(platform::BluetoothGATTGetServices(device.get(), 3, services.data(), &count, 0),
              HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    EXPECT_EQ(platform::BluetoothGATTGetServices(device.get(), 10, services.data(), &count, 0), S_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(platform::BluetoothGATTGetServices(reinterpret_cast<HANDLE>(0x7777), 10, services.data(), &count, 0),
              HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
}

// The handle is opened while the device is present and stays open while presence is switched off
// and back on. GATT calls on that handle fail only while the device is away.
TEST_F(HostBle, GattCallsFailWhileTheDeviceIsAway) {
    platform::UniqueHandle device(platform::CreateFileW(DevicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::array<BTH_LE_GATT_SERVICE, 10> services{};
    USHORT count = 0;
    ASSERT_TRUE(host::SetDevicePresent("Ring-A1", false));
    EXPECT_EQ(platform::BluetoothGATTGetServices(device.get(), 10, services.data(), &count, 0),
              HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    // Absent devices drop out of a DIGCF_PRESENT enumeration, so index 0 finds nothing when the
    // only device is away.
    platform::DeviceInfoSet set(platform::SetupDiGetClassDevsW(&GUID_DEVCLASS_BLUETOOTH, nullptr, nullptr, DIGCF_PRESENT));
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    EXPECT_FALSE(platform::SetupDiEnumDeviceInfo(set.get(), 0, &info));
    // Presence is switched by name above and by address here, so both name the same device. An
    // unknown name returns false instead of failing silently.
    ASSERT_TRUE(host::SetDevicePresent("c0ffee00a1b2", true));
    EXPECT_EQ(platform::BluetoothGATTGetServices(device.get(), 10, services.data(), &count, 0), S_OK);
    EXPECT_FALSE(host::SetDevicePresent("nobody", true));
}

// SP_DEVINFO_DATA must carry its exact size in cbSize. Any other value, such as 28 here, is
// refused with ERROR_INVALID_USER_BUFFER before any device is looked at.
TEST_F(HostBle, RecordSizesAreCheckedAsTheSystemDoes) {
    platform::DeviceInfoSet set(platform::SetupDiGetClassDevsW(&GUID_DEVCLASS_BLUETOOTH, nullptr, nullptr, DIGCF_PRESENT));
    ASSERT_TRUE(set.valid());
    SP_DEVINFO_DATA info{};
    info.cbSize = 28;
    EXPECT_FALSE(platform::SetupDiEnumDeviceInfo(set.get(), 0, &info));
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_USER_BUFFER);
    info.cbSize = sizeof info;
    EXPECT_TRUE(platform::SetupDiEnumDeviceInfo(set.get(), 0, &info));
    // One device is loaded, so index 1 runs past the end and gives ERROR_NO_MORE_ITEMS.
    EXPECT_FALSE(platform::SetupDiEnumDeviceInfo(set.get(), 1, &info));
    EXPECT_EQ(platform::GetLastError(), ERROR_NO_MORE_ITEMS);
}

// One row of the device-file table. `what` names the generated test through CaseName and the
// operator<< brought in above, and `file` is the whole JSON text handed to LoadDevices.
struct FileCase {
    const char* what;
    std::string file;
    std::string reason;  // the start of the reason; empty: the file loads
};

class DeviceFiles : public HostTest, public ::testing::WithParamInterface<FileCase> {};

// Only std::runtime_error is caught, so an error of another type fails the test through gtest
// rather than being compared. An empty expected reason demands that no exception was thrown.
TEST_P(DeviceFiles, AreRefusedWithAReasonThatNamesTheDevice) {
    std::string reason;
    try {
        host::LoadDevices(GetParam().file);
    } catch (const std::runtime_error& refused) {
        reason = refused.what();
    }
    if (GetParam().reason.empty())
        EXPECT_EQ(reason, "");
    else
        EXPECT_EQ(reason.substr(0, GetParam().reason.size()), GetParam().reason) << reason;
}

// Every refusal names the place it comes from: "device N" counts from 1 in file order, "the file"
// means the top level, and "streams" names the nested object. The colon row is the only one that
// must load.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceFiles,
    ::testing::Values(
        FileCase{"no address", R"({"devices":[{"name":"x"}]})", "device 1: a device needs an \"address\""},
        FileCase{"not JSON", "not json", "[json.exception.parse_error"},
        FileCase{"an unknown layout", R"({"devices":[{"address":"c0ffee00a1b2","layout":"round"}]})",
                 "device 1: unknown layout: round"},
        FileCase{"a short service UUID", R"({"devices":[{"address":"c0ffee00a1b2","services":[{"uuid":"12"}]}]})",
                 "device 1: bad UUID: 12"},
        FileCase{"a misspelt key", R"({"devices":[{"address":"c0ffee00a1b2","batery":50}]})",
                 "device 1: a device: unknown key \"batery\""},
        FileCase{"a misspelt stream", R"({"devices":[{"address":"c0ffee00a1b2","streams":{"pose":5000}}]})",
                 "device 1: \"streams\": unknown key \"pose\""},
        FileCase{"an unknown key beside the devices", R"({"devices":[],"device":[]})",
                 "the file: unknown key \"device\""},
        FileCase{"an address of ten digits", R"({"devices":[{"address":"c0ffee00a1"}]})",
                 "device 1: \"address\" must be 12 hex digits, or 6 pairs with colons: c0ffee00a1"},
        FileCase{"an address that is not hex", R"({"devices":[{"address":"c0ffee00a1bz"}]})",
                 "device 1: \"address\" must be 12 hex digits"},
        FileCase{"an address with dashes", R"({"devices":[{"address":"C0-FF-EE-00-A1-B2"}]})",
                 "device 1: \"address\" must be 12 hex digits"},
        FileCase{"the colon form", R"({"devices":[{"address":"C0:FF:EE:00:A1:B2"}]})", ""},
        FileCase{"a duplicate address in another form",
                 R"({"devices":[{"address":"c0ffee00a1b2"},{"address":"c0ffee00a1b3"},{"address":"C0:FF:EE:00:A1:B2"}]})",
                 "device 3: address c0ffee00a1b2 is already device 1's"}),
    testing::CaseName());

// "C0:FF:EE:00:A1:B2" is stored as "c0ffee00a1b2": colons removed and letters lowered. The world's
// lock is taken because the device list is read directly.
TEST_F(HostBle, AColonFormAddressIsKeptAsTwelveDigits) {
    host::LoadDevices(R"({"devices":[{"name":"Ring","address":"C0:FF:EE:00:A1:B2"}]})");
    host::BleWorld& world = host::World();
    std::lock_guard<std::mutex> guard(world.lock);
    ASSERT_EQ(world.devices.size(), 1u);
    EXPECT_EQ(world.devices[0]->address, "c0ffee00a1b2");
}

struct NumberCase {
    const char* what;
    std::string extra;
    const char* reason;  // empty: the file loads
};

class DeviceFileNumbers : public HostTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(DeviceFileNumbers, AreRefusedOutsideTheirRangeWithTheirReason) {
    // `extra` is added to a standard device's JSON, so each row changes one field of an otherwise
    // valid device.
    std::string file = DeviceFile({StandardDevice("A", "c0ffee00a1b2", GetParam().extra)});
    std::string reason;
    try {
        host::LoadDevices(file);
    } catch (const std::runtime_error& refused) {
        reason = refused.what();
    }
    EXPECT_EQ(reason, GetParam().reason);
}

// Battery accepts 0 through 255. 256, -1, text, and a 121-digit number that fits no integer type
// all give the same message. A stream rate of 0 is allowed and means no stream, while 1e300 and
// -250 are refused with the stream's own name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceFileNumbers,
    ::testing::Values(
        NumberCase{"a battery level in range", "\"battery\":255", ""},
        NumberCase{"a battery level too large for any integer", "\"battery\":8" + std::string(120, '8'),
                   "device 1: \"battery\" must be a number from 0 to 255"},
        NumberCase{"a battery level above a byte", "\"battery\":256", "device 1: \"battery\" must be a number from 0 to 255"},
        NumberCase{"a negative battery level", "\"battery\":-1", "device 1: \"battery\" must be a number from 0 to 255"},
        NumberCase{"a battery level that is text", "\"battery\":\"full\"", "device 1: \"battery\" must be a number from 0 to 255"},
        NumberCase{"no stream", "\"streams\":{\"pose6d\":0}", ""},
        NumberCase{"a stream rate too large for any integer", "\"streams\":{\"button\":1e300}",
                   "device 1: \"button\" must be a number from 0 to 1000000"},
        NumberCase{"a negative stream rate", "\"streams\":{\"pose6d\":-250}",
                   "device 1: \"pose6d\" must be a number from 0 to 1000000"}),
    testing::CaseName());

// Both "C:\\" and "C:" with no separator map under Root()/drive_c, and backslashes become path
// components. A path without a drive letter, such as "DataOut", is returned unchanged.
TEST_F(HostBle, FixedWindowsPathsMapUnderTheHostRoot) {
    EXPECT_EQ(platform::NativePath(L"C:\\bcmapp.spec"), Root() / "drive_c" / "bcmapp.spec");
    EXPECT_EQ(platform::NativePath(L"C:OTABundle.zip"), Root() / "drive_c" / "OTABundle.zip");
    EXPECT_EQ(platform::NativePath(L"C:\\Users\\P\\x.bin"), Root() / "drive_c" / "Users" / "P" / "x.bin");
    EXPECT_EQ(platform::NativePath(L"DataOut"), std::filesystem::path("DataOut"));
}

// The first open passes share mode 0. A second open is then refused with ERROR_SHARING_VIOLATION
// even though it offers read and write sharing itself. Once reset() closes the first handle, the
// same path opens again.
TEST_F(HostBle, AFileHeldWithoutSharingCannotBeOpenedAgain) {
    std::wstring name = (Root() / "held").wstring();
    platform::UniqueHandle held(platform::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    EXPECT_EQ(platform::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
    held.reset();
    platform::UniqueHandle again(platform::CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(again.valid());
}

}  // namespace
}  // namespace kestrane
