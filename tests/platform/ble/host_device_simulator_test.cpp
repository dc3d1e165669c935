// What a person does to the simulated devices, and how they answer a
// firmware update.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>
#include <mutex>
#include <vector>

#include "device_files.h"
#include "host_fixture.h"
#include "platform/device_setup.h"
#include "platform/gatt.h"
#include "platform/host/ble/device_simulator.h"
#include "platform/owned.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`
using testing::DeviceFile;
using testing::HostTest;
using testing::StandardDevice;

// Every test here starts with a link delay of 1 ms and two devices. The second has an empty name,
// which `list` prints as "-".
class DeviceSimulator : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        host::SetLinkDelay(std::chrono::milliseconds(1));
        UseDevices(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2"), StandardDevice("", "c0ffee00a1b3")}));
    }
};

// One row of the command table. `out` must match exactly. `err` is compared only as a prefix, and
// only when it is not empty.
struct CommandCase {
    const char* what;
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
};

class DeviceCommands : public DeviceSimulator, public ::testing::WithParamInterface<CommandCase> {};

// RunDeviceCommand runs the command in this process without a socket. Status 0 means success, and
// status 1 comes with a message on err.
TEST_P(DeviceCommands, AnswerAsDocumented) {
    const CommandCase& c = GetParam();
    host::CommandResult r = host::RunDeviceCommand(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (!c.err.empty()) {
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
}

// A device can be named by its name or by its address, in any letter case, with or without colons.
// A colon form with seven pairs is refused, and so is hex of odd length such as "5". "notify"
// reports status 0 even when nothing was sent and gives the reason on out.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceCommands,
    ::testing::Values(
        CommandCase{"list", {"list"}, 0, "c0ffee00a1b2 Ring-A1 present\nc0ffee00a1b3 - present\n", ""},
        CommandCase{"notify while notifications are off", {"notify", "Ring-A1", "0205", "0102"}, 0,
                    "not sent: notifications are off (nobody subscribed)\n", ""},
        CommandCase{"notify by address", {"notify", "C0FFEE00A1B2", "2a19", "57"}, 0,
                    "not sent: notifications are off (nobody subscribed)\n", ""},
        CommandCase{"notify by the colon form of the address", {"notify", "C0:FF:EE:00:A1:B2", "2a19", "57"}, 0,
                    "not sent: notifications are off (nobody subscribed)\n", ""},
        CommandCase{"notify from a characteristic that does not notify", {"notify", "Ring-A1", "0402", "01"}, 0,
                    "not sent: the characteristic does not notify\n", ""},
        CommandCase{"a colon form with a pair too many is no address", {"notify", "C0:FF:EE:00:A1:B2:00", "2a19", "57"},
                    1, "", "no such device"},
        CommandCase{"no such device", {"notify", "Ring-Z9", "0205", "01"}, 1, "", "no such device: Ring-Z9"},
        CommandCase{"no such characteristic", {"notify", "Ring-A1", "9999", "01"}, 1, "", "no such characteristic"},
        CommandCase{"odd hex", {"set", "Ring-A1", "2a19", "5"}, 1, "", "not hexadecimal bytes: 5"},
        CommandCase{"not hex", {"set", "Ring-A1", "2a19", "zz"}, 1, "", "not hexadecimal bytes: zz"},
        CommandCase{"set", {"set", "Ring-A1", "2a19", "57"}, 0, "", ""},
        CommandCase{"no writes yet", {"writes", "Ring-A1", "0402"}, 0, "", ""},
        CommandCase{"no image yet", {"image", "Ring-A1", "0"}, 1, "", "no image 0 received from Ring-A1"},
        CommandCase{"nak", {"nak", "Ring-A1"}, 0, "", ""},
        CommandCase{"present needs on or off", {"present", "Ring-A1", "maybe"}, 1, "", "usage:"},
        CommandCase{"nothing", {}, 1, "", "usage:"},
        CommandCase{"unknown", {"fly", "Ring-A1"}, 1, "", "usage:"}),
    testing::CaseName());

// Setting a value on the other device does not disturb presence. `list` shows "absent" only while
// a device is switched off.
TEST_F(DeviceSimulator, PresenceAndValuesChangeWhatTheDevicesShow) {
    EXPECT_EQ(host::RunDeviceCommand({"present", "Ring-A1", "off"}).status, 0);
    EXPECT_EQ(host::RunDeviceCommand({"list"}).out, "c0ffee00a1b2 Ring-A1 absent\nc0ffee00a1b3 - present\n");
    EXPECT_EQ(host::RunDeviceCommand({"set", "c0ffee00a1b3", "2a19", "2a"}).status, 0);
    EXPECT_EQ(host::RunDeviceCommand({"present", "Ring-A1", "on"}).status, 0);
    EXPECT_EQ(host::RunDeviceCommand({"list"}).out, "c0ffee00a1b2 Ring-A1 present\nc0ffee00a1b3 - present\n");
}

// "link down" and absence are separate states. While both hold, notify reports absence. Raising
// the link while the device is away leaves `list` showing only "absent", with no link note.
TEST_F(DeviceSimulator, ListAndNotifySayWhenADeviceIsOutOfReach) {
    EXPECT_EQ(host::RunDeviceCommand({"link", "Ring-A1", "down"}).status, 0);
    EXPECT_EQ(host::RunDeviceCommand({"list"}).out, "c0ffee00a1b2 Ring-A1 present link down\nc0ffee00a1b3 - present\n");
    EXPECT_EQ(host::RunDeviceCommand({"notify", "Ring-A1", "0205", "01"}).out, "not sent: its link is down\n");
    EXPECT_EQ(host::RunDeviceCommand({"present", "c0:ff:ee:00:a1:b2", "off"}).status, 0);
    EXPECT_EQ(host::RunDeviceCommand({"notify", "Ring-A1", "0205", "01"}).out, "not sent: the device is absent\n");
    EXPECT_EQ(host::RunDeviceCommand({"link", "Ring-A1", "up"}).status, 0);
    EXPECT_EQ(host::RunDeviceCommand({"list"}).out, "c0ffee00a1b2 Ring-A1 absent\nc0ffee00a1b3 - present\n");
}

// After StartDeviceSimulatorServer, SendDeviceCommand goes through the socket and must give the
// same out as the in-process call. Its err keeps the trailing newline.
TEST_F(DeviceSimulator, CommandsReachTheRunningProcessThroughItsSocket) {
    host::StartDeviceSimulatorServer();
    host::CommandResult r = host::SendDeviceCommand({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "c0ffee00a1b2 Ring-A1 present\nc0ffee00a1b3 - present\n");
    r = host::SendDeviceCommand({"writes", "nobody", "0402"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no such device: nobody\n");
}

// This uses no fixture. It points the host root at a directory that does not exist, so no socket
// is there. The message must name the socket path built from that root and say what the command
// can drive.
TEST(DeviceSimulatorClient, SaysWhenTheServiceIsNotRunning) {
    setenv("KESTRANE_HOST_ROOT", "/nonexistent/kestrane", 1);
    host::CommandResult r = host::SendDeviceCommand({"list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nothing serves /nonexistent/kestrane/ble.sock"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("drives the simulated world only"), std::string::npos) << r.err;
}

// --- the device's side of a firmware update ---

struct Answers {
    // Collect may run off the test thread, so it appends under this lock and Answered reads under
    // it.
    std::mutex lock;
    // Every notification's bytes are appended here back to back, so {0x00} followed by {0x01}
    // reads as {0x00, 0x01}.
    std::vector<unsigned char> bytes;
};

// The context is &answers_ itself, not a pointer to a pointer as in the other events test. Exactly
// DataSize bytes are copied from each value.
void Collect(BTH_LE_GATT_EVENT_TYPE, PVOID out, PVOID context) {
    auto* v = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT*>(out)->CharacteristicValue;
    auto* answers = static_cast<Answers*>(context);
    std::lock_guard<std::mutex> guard(answers->lock);
    answers->bytes.insert(answers->bytes.end(), v->Data, v->Data + v->DataSize);
}

// Setup opens a service interface of device c0ffee00a1b2 and takes its single service and four
// characteristics. It turns on notifications through the first descriptor of the Control
// characteristic, then registers Collect on Control. Answers to writes therefore arrive as Control
// notifications.
class FirmwareDevice : public DeviceSimulator {
protected:
    void SetUp() override {
        DeviceSimulator::SetUp();
        std::wstring path =
            L"\\\\?\\BTHLEDevice#{00000001-0000-1000-8000-a0e5e9000000}_Dev_VID&000000_PID&0000_REV&0000_"
            L"c0ffee00a1b2#8&1a2b3c4d&0&0003#{00000001-0000-1000-8000-a0e5e9000000}";
        ota_.reset(platform::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(ota_.valid());
        std::array<BTH_LE_GATT_SERVICE, 1> service{};
        USHORT n = 0;
        ASSERT_EQ(platform::BluetoothGATTGetServices(ota_.get(), 1, service.data(), &n, 0), S_OK);
        ASSERT_EQ(platform::BluetoothGATTGetCharacteristics(ota_.get(), &service[0], 4, chars_.data(), &n, 0), S_OK);
        std::array<BTH_LE_GATT_DESCRIPTOR, 1> cccd{};
        ASSERT_EQ(platform::BluetoothGATTGetDescriptors(ota_.get(), &chars_[0], 1, cccd.data(), &n, 0), S_OK);
        BTH_LE_GATT_DESCRIPTOR_VALUE on{};
        on.DescriptorType = ClientCharacteristicConfiguration;
        on.ClientCharacteristicConfiguration.IsSubscribeToNotification = TRUE;
        ASSERT_EQ(platform::BluetoothGATTSetDescriptorValue(ota_.get(), &cccd[0], &on, 0), S_OK);
        BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION reg{};
        reg.NumCharacteristics = 1;
        reg.Characteristics[0] = chars_[0];
        ASSERT_EQ(platform::BluetoothGATTRegisterEvent(ota_.get(), CharacteristicValueChangedEvent, &reg, Collect,
                                                       &answers_, &event_, 0), S_OK);
    }
    void TearDown() override {
        // Unregistering before the base tear-down means no later callback can write into answers_.
        platform::BluetoothGATTUnregisterEvent(event_, 0);
        DeviceSimulator::TearDown();
    }
    // The buffer holds the value's size field, then the data, then one spare byte. For example,
    // Write(Data, {1, 2, 3}) makes an 8-byte buffer with DataSize 3. Because ASSERT_EQ sits inside
    // a void helper, a failure ends only the helper and not the calling test.
    void Write(int which, std::vector<unsigned char> bytes) {
        std::vector<unsigned char> buffer(4 + bytes.size() + 1);
        auto* v = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer.data());
        v->DataSize = static_cast<ULONG>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), v->Data);
        ASSERT_EQ(platform::BluetoothGATTSetCharacteristicValue(ota_.get(), &chars_[static_cast<std::size_t>(which)], v, 0, 0), S_OK);
    }
    // WaitUntilDevicesIdle lets every answer already caused reach Collect. std::exchange then
    // empties the store, so each call returns only what arrived since the previous one.
    std::vector<unsigned char> Answered() {
        EXPECT_TRUE(host::WaitUntilDevicesIdle());
        std::lock_guard<std::mutex> guard(answers_.lock);
        return std::exchange(answers_.bytes, {});
    }
    // The start command is 0x10, then the code, then the size in four bytes, low byte first. For
    // example, Start(7, 5) gives {0x10, 7, 5, 0, 0, 0}.
    static std::vector<unsigned char> Start(unsigned char code, std::uint32_t size) {
        return {0x10, code, static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    }
    // These are positions in chars_, not handles or UUIDs. Status is position 3.
    static constexpr int Control = 0, Data = 1, Status = 3;
    platform::UniqueHandle ota_;
    std::array<BTH_LE_GATT_CHARACTERISTIC, 4> chars_{};  // 0102, 0103, 0107, 0109
    Answers answers_;
    BLUETOOTH_GATT_EVENT_HANDLE event_ = nullptr;
};

// A start for 5 bytes is answered 0x00. Three data bytes bring no answer, and the fourth and fifth
// complete the image and bring 0x01. The image is kept as number 0, and the "image" command prints
// it as hex.
TEST_F(FirmwareDevice, AnswersReadyThenCompleteAndKeepsTheImage) {
    Write(Control, Start(7, 5));
    EXPECT_EQ(Answered(), std::vector<unsigned char>{0x00});
    Write(Data, {1, 2, 3});
    EXPECT_TRUE(Answered().empty());
    Write(Data, {4, 5});
    EXPECT_EQ(Answered(), std::vector<unsigned char>{0x01});
    EXPECT_EQ(host::ReceivedImage("Ring-A1", 0), (std::vector<BYTE>{1, 2, 3, 4, 5}));
    EXPECT_EQ(host::RunDeviceCommand({"image", "Ring-A1", "0"}).out, "0102030405\n");

    // A size of 0 is already complete, so both answers arrive together. The image is kept as
    // number 1, after the first.
    Write(Control, Start(3, 0));  // an empty image is complete at once
    EXPECT_EQ(Answered(), (std::vector<unsigned char>{0x00, 0x01}));
    EXPECT_EQ(host::ReceivedImage("Ring-A1", 1), std::vector<BYTE>{});
}

// The first code-2 start gets no answer. The loop then reads Status until its second byte is 1,
// polling at most 200 times 10 ms. The loop does not fail if that never happens; the same start is
// simply sent again and must be answered 0x00.
TEST_F(FirmwareDevice, EntersItsLoaderBeforeTheLoaderImageAndAnswersNothingMeanwhile) {
    host::SetLoaderEntryDelay(std::chrono::milliseconds(0));
    Write(Control, Start(2, 1));
    EXPECT_TRUE(Answered().empty());
    for (int i = 0; i < 200; ++i) {  // the loader comes a little later
        std::array<unsigned char, 40> buffer{};
        auto* v = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer.data());
        ASSERT_EQ(platform::BluetoothGATTGetCharacteristicValue(ota_.get(), &chars_[Status], 40, v, nullptr, 0), S_OK);
        if (v->Data[1] == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Write(Control, Start(2, 1));
    EXPECT_EQ(Answered(), std::vector<unsigned char>{0x00});
}

// After "nak", the next start is answered 0xFF. Data that follows a refused start gets no answer.
// The nak covers only one start, so the repeated start is accepted with 0x00.
TEST_F(FirmwareDevice, RefusesTheNextStartOnDemand) {
    ASSERT_EQ(host::RunDeviceCommand({"nak", "Ring-A1"}).status, 0);
    Write(Control, Start(7, 10));
    EXPECT_EQ(Answered(), std::vector<unsigned char>{0xFF});
    Write(Data, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});  // not counted: nothing was accepted
    EXPECT_TRUE(Answered().empty());
    Write(Control, Start(7, 10));
    EXPECT_EQ(Answered(), std::vector<unsigned char>{0x00});
}

}  // namespace
}  // namespace kestrane
