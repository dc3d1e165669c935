/*
 * Tests DeviceManager's characteristic reads and writes, and ErrorText, against the host doubles.
 * A device file describes the peripherals, and the recorded calls, writes, sleeps and debug log
 * show what the manager did. Each fixture test first connects every device, then clears the log
 * and the records, so its expectations see only the step under test. FailCall injects failures
 * into named platform calls, and ErrorText is checked over a table of codes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ble/device_manager.h"
#include "ble/error_text.h"
#include "device_files.h"
#include "host_fixture.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`
using testing::DeviceFile;
using testing::HostTest;
using testing::StandardDevice;
using Values = std::vector<std::vector<BYTE>>;

class CharacteristicIo : public HostTest {
protected:
    void Connect(const std::string& file) {
        UseDevices(file);
        manager_.EnumerateDevices();
        for (std::uint32_t i = 0; i < manager_.EnumeratedDevices.size(); ++i) manager_.ConnectDevice(i);
        ClearDebug();
        host::ClearRecordedCalls();
    }
    DeviceManager manager_{DeviceManager::WithoutEndpoints{}};
};

// 0x1FF goes out as its low byte 0xFF followed by 0x00; the 0x01 above it never reaches the
// device.
TEST_F(CharacteristicIo, AControlCommandWritesItsLowByteThenZero) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2")}));
    manager_.WriteControlCommand(0, 0x1FF);
    EXPECT_EQ(host::DeviceWrites("A", 0x0402), (Values{{0xFF, 0x00}}));
    EXPECT_EQ(Debug(), "Name: 1b2 Path: 1b2\nOpenBleService Opening interface:"
                       "\\\\?\\BTHLEDEVICE#{00000004-0000-1000-8000-A0E5E9000000}_DEV_VID&000000_PID&0000_REV&0000_"
                       "C0FFEE00A1B2#8&1A2B3C4D&0&0002#{00000004-0000-1000-8000-A0E5E9000000}\n"
                       "\nwrite success");
    // The service handle is closed when the write is done.
    EXPECT_EQ(host::RecordedCalls("CloseHandle").size(), 1u);
}

// A write carries exactly the bytes and count given. Twenty bytes go out as they are, and a count
// of 0 gives an empty write. A count of -1 gives no write at all, so the recorded writes stay at
// two.
TEST_F(CharacteristicIo, FirmwareWritesCarryExactlyTheCallersBytes) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2")}));
    const BleDevice& d = *manager_.ConnectedDevices[0];
    std::vector<unsigned char> twenty(20);
    for (unsigned char i = 0; i < 20; ++i) twenty[i] = static_cast<unsigned char>(0xA0 + i);
    manager_.WriteCharacteristic(0, d.OtaDataChar, twenty.data(), 20);
    manager_.WriteCharacteristic(0, d.OtaDataChar, twenty.data(), 0);
    EXPECT_EQ(host::DeviceWrites("A", 0x0103), (Values{{twenty.begin(), twenty.end()}, {}}));
    manager_.WriteCharacteristic(0, d.OtaDataChar, twenty.data(), -1);
    EXPECT_EQ(host::DeviceWrites("A", 0x0103)->size(), 2u);
}

TEST_F(CharacteristicIo, ARefusedWriteLogsTheMessageTextOfItsCode) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2")}));
    // The set-value call fails with the not-connected code, and the last debug line carries that
    // code's system text.
    host::FailCall("BluetoothGATTSetCharacteristicValue", 1,
                   static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)));
    manager_.WriteControlCommand(0, 3);
    std::string debug = Debug();
    EXPECT_EQ(debug.substr(debug.rfind('\n')), "\nWriteFailed The device is not connected.");
}

TEST_F(CharacteristicIo, AWriteToAServiceTheDeviceLacksIsRefusedByThePlatform) {
    // The control service is missing: the write goes out on the invalid handle.
    Connect(DeviceFile({R"({"name":"Cell","address":"c0ffee00a1b2","services":[{"uuid":"180f",
        "characteristics":[{"uuid":"2a19","properties":["read"],"value":"40"}]}]})"}));
    // Without the control service, OpenBleService finds nothing. The write still goes out, and the
    // platform refuses it on the invalid handle.
    manager_.WriteControlCommand(0, 5);
    EXPECT_EQ(Debug(), "OpenBleService device not found\n\nWriteFailed The handle is invalid.");
}

// `what` names the case in test output. `code` is passed to ErrorText as an HRESULT, and `text` is
// the string it must give back.
struct TextCase {
    const char* what;
    std::uint32_t code;
    std::wstring text;
};

class ErrorTexts : public HostTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(ErrorTexts, GiveTheSystemTextOrAFallback) {
    EXPECT_EQ(ErrorText(static_cast<HRESULT>(GetParam().code)), GetParam().text);
}

// Codes from 0x80040201 to 0x8004FFFF read as IDispatch errors numbered from their low 16 bits
// less 0x200: 0x201 gives #1 and 0xFFFF gives #65023. 0x80040200 and codes below the range fall
// back to the hex code.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorTexts,
    ::testing::Values(TextCase{"system text without its line end", 0x80070005u, L"Access is denied."},
                      TextCase{"dispatch range", 0x80040201u, L"IDispatch error #1"},
                      TextCase{"top of the dispatch range", 0x8004FFFFu, L"IDispatch error #65023"},
                      TextCase{"dispatch code whose low bits are zero", 0x80040200u, L"Unknown error 0x80040200"},
                      TextCase{"below the dispatch range", 0x800401FFu, L"Unknown error 0x800401FF"},
                      TextCase{"unknown code", 0x8000FFFFu, L"Unknown error 0x8000FFFF"}),
    testing::CaseName());

// A battery read writes command 10 as the bytes 10, 0, sleeps once for 100 ms, then makes exactly
// one read.
TEST_F(CharacteristicIo, BatteryLevelIsReadAfterCommandTenAndAHundredMilliseconds) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2", "\"battery\":255")}));
    EXPECT_EQ(manager_.ReadBatteryLevel(0), 255);
    EXPECT_EQ(host::DeviceWrites("A", 0x0402), (Values{{10, 0}}));
    EXPECT_EQ(host::RecordedSleeps(), std::vector<DWORD>{100});
    auto reads = host::RecordedCalls("BluetoothGATTGetCharacteristicValue");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(reads[0].args.find(", 40, "), std::string::npos);
}

// Bytes six and seven of the value, 0x34 then 0x12, give 0x1234. This read sends no command and
// does not sleep.
TEST_F(CharacteristicIo, OtaInfoIsBytesSixAndSevenLittleEndian) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2", "\"otaInfo\":\"0000000000003412\"")}));
    EXPECT_EQ(manager_.ReadOtaInfo(0), 0x1234);
    EXPECT_TRUE(host::DeviceWrites("A", 0x0402)->empty());
    EXPECT_TRUE(host::RecordedSleeps().empty());
}

TEST_F(CharacteristicIo, AFailedOrShortReadGivesReadFailedNeverStaleBytes) {
    Connect(DeviceFile({StandardDevice("A", "c0ffee00a1b2", "\"otaInfo\":\"0102030405\"")}));
    // Five bytes cannot hold bytes six and seven, so the read fails.
    EXPECT_EQ(manager_.ReadOtaInfo(0), DeviceManager::ReadFailed);  // five bytes only
    ASSERT_TRUE(host::SetDeviceValue("A", 0x2A19, {}));
    EXPECT_EQ(manager_.ReadBatteryLevel(0), DeviceManager::ReadFailed);
    // Only the next read fails, since the one after it returns 50. The failed read gives
    // ReadFailed rather than the 50 already set.
    host::FailCall("BluetoothGATTGetCharacteristicValue", 1, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    ASSERT_TRUE(host::SetDeviceValue("A", 0x2A19, {50}));
    EXPECT_EQ(manager_.ReadBatteryLevel(0), DeviceManager::ReadFailed);
    EXPECT_EQ(manager_.ReadBatteryLevel(0), 50);
    // Command 10 went out before every read, failed or not.
    EXPECT_EQ(host::DeviceWrites("A", 0x0402)->size(), 3u);
}

TEST_F(CharacteristicIo, ADeviceWithoutBatteryServiceStillGetsCommandTen) {
    Connect(DeviceFile({R"({"name":"NoCell","address":"c0ffee00a1b2","services":[{"uuid":"00000004-0000-1000-8000-a0e5e9000000",
        "characteristics":[{"uuid":"00000402-0000-1000-8000-a0e5e9000000","properties":["write"]}]}]})"}));
    // With no battery service, command 10 and the sleep still happen. The read then goes out on
    // INVALID_HANDLE_VALUE, printed as all ones.
    EXPECT_EQ(manager_.ReadBatteryLevel(0), DeviceManager::ReadFailed);
    EXPECT_EQ(host::DeviceWrites("NoCell", 0x0402), (Values{{10, 0}}));
    EXPECT_EQ(host::RecordedSleeps(), std::vector<DWORD>{100});
    auto reads = host::RecordedCalls("BluetoothGATTGetCharacteristicValue");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].args.substr(0, reads[0].args.find(',')), "0xffffffffffffffff");
}

}  // namespace
}  // namespace kestrane
