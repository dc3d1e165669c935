// The firmware transfer against a simulated device, with recorded sleeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "../net/net_support.h"
#include "ble/device_manager.h"
#include "device_files.h"
#include "host_fixture.h"
#include "update/firmware_transfer.h"

namespace kestrane {
namespace {

using ::testing::ElementsAre;
using testing::DeviceFile;
using testing::HostTest;
using testing::StandardDevice;
using testing::WaitUntil;
using Bytes = std::vector<BYTE>;

Bytes Pattern(std::size_t size, BYTE seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<BYTE>(seed + i * 7);
    return out;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class FirmwareTransfer : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        host::SetLinkDelay(std::chrono::milliseconds(0));
        host::SetLoaderEntryDelay(std::chrono::hours(1));  // the test says when
        std::filesystem::create_directories(Root() / "drive_c");
    }
    void TearDown() override {
        // The manager goes with the test: nothing may still be using it.
        EXPECT_TRUE(WaitUntil([] { return !LoaderWaitUnderWay(); }));
        EXPECT_TRUE(host::WaitUntilDevicesIdle());
        HostTest::TearDown();
    }

    void Image(const char* name, const Bytes& bytes) {
        std::ofstream out(Root() / "drive_c" / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        images_.push_back(bytes);
    }
    void Images(std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
        Image("bcmapp.spec", Pattern(a, 1));
        Image("bcmapp.bin", Pattern(b, 2));
        Image("stmapp.spec", Pattern(c, 3));
        Image("stmapp.bin", Pattern(d, 4));
    }
    void Connect(const std::string& extra = "") {
        UseDevices(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2", extra)}));
        auto lock = devices_.LockDevices();
        devices_.EnumerateDevices();
        devices_.ConnectDevice(0);
    }
    bool Finished() {
        return WaitUntil([] { return Debug().find("\nOTA FINISHED") != std::string::npos; }, std::chrono::seconds(20));
    }
    static std::vector<Bytes> Starts() { return *host::DeviceWrites("Ring-A1", 0x0102); }
    std::size_t Sleeps(DWORD ms) {
        auto all = host::RecordedSleeps();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), ms));
    }

    DeviceManager devices_{DeviceManager::WithoutEndpoints{}};
    std::vector<Bytes> images_;
};

TEST(ImageStart, AnnouncesTheCodeAndTheSizeLittleEndian) {
    EXPECT_EQ(ImageStartCommand(7, 1000), (std::vector<unsigned char>{0x10, 0x07, 0xE8, 0x03, 0x00, 0x00}));
    EXPECT_EQ(ImageStartCommand(2, 0x01020304), (std::vector<unsigned char>{0x10, 0x02, 0x04, 0x03, 0x02, 0x01}));
}

TEST_F(FirmwareTransfer, ADeviceInItsLoaderGetsAllFourImagesByteForByteWithoutAWait) {
    Images(1000, 45, 40, 0);
    Connect("\"loader\":true");
    BeginFirmwareTransfer(devices_, 0);
    ASSERT_TRUE(Finished()) << Debug();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(host::ReceivedImage("Ring-A1", i), images_[i]) << "image " << i;
    EXPECT_THAT(Starts(), ElementsAre(Bytes{0x10, 7, 0xE8, 3, 0, 0}, Bytes{0x10, 3, 45, 0, 0, 0},
                                      Bytes{0x10, 6, 40, 0, 0, 0}, Bytes{0x10, 2, 0, 0, 0, 0}));
    std::string debug = Debug();
    EXPECT_NE(debug.find("pose6d Event registered\n"), std::string::npos);
    EXPECT_NE(debug.find("\nin loader"), std::string::npos);
    EXPECT_NE(debug.find("\nPause finished"), std::string::npos);
    EXPECT_EQ(debug.find("About to pause"), std::string::npos);
    // Pieces of 20, 20 and 5 for the 45-byte image, each after its 500 ms.
    auto first = debug.find("\n writing: 0/45"), second = debug.find("\n writing: 20/45"),
         third = debug.find("\n writing: 40/45");
    EXPECT_TRUE(first < second && second < third && third != std::string::npos);
    EXPECT_EQ(Count(debug, "\n writing: "), 50u + 3u + 2u);
    EXPECT_EQ(Sleeps(500), 55u);
    EXPECT_EQ(Sleeps(8000), 0u);
    auto data = *host::DeviceWrites("Ring-A1", 0x0103);
    EXPECT_EQ(data[50].size(), 20u);
    EXPECT_EQ(data[52].size(), 5u);
    EXPECT_EQ(data[53].size(), 20u);  // the 40-byte image: two whole pieces
    EXPECT_EQ(data[54].size(), 20u);
    // Complete on the last image resets the state.
    FirmwareTransferState s = FirmwareTransferSnapshot();
    EXPECT_EQ(s.ImageIndex, 0u);
    EXPECT_EQ(s.Sending + s.Paused + s.InLoader, 0u);
}

TEST_F(FirmwareTransfer, TheLoaderWaitRepeatsEvery8000msUntilTheDeviceIsInItsLoader) {
    Images(3, 3, 3, 3);
    Connect();
    std::atomic<int> waits{0};
    host::SetSleepHook([&](DWORD ms) {
        if (ms == 8000 && ++waits == 2) host::SetDeviceValue("Ring-A1", 0x0109, {0, 1});
    });
    BeginFirmwareTransfer(devices_, 0);
    ASSERT_TRUE(Finished()) << Debug();
    std::string debug = Debug();
    auto from = debug.find("\nAbout to pause for STM");
    ASSERT_NE(from, std::string::npos);
    std::string tail = debug.substr(from);
    EXPECT_EQ(Count(tail, "\nAbout to pause for STM"), 2u);
    EXPECT_NE(tail.find("\nnot in loader\nAbout to pause for STM"), std::string::npos);
    EXPECT_NE(tail.find("\nin loader\nPause finished"), std::string::npos);
    EXPECT_EQ(Sleeps(8000), 2u);
    auto starts = Starts();
    ASSERT_EQ(starts.size(), 6u);  // three images, then the loader image three times
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(starts[i], (Bytes{0x10, 2, 3, 0, 0, 0}));
    EXPECT_EQ(host::ReceivedImage("Ring-A1", 3), images_[3]);
}

TEST_F(FirmwareTransfer, ALoaderThatNeverComesEndsTheWaitAfterItsChecks) {
    Images(1, 1, 1, 1);
    Connect();
    BeginFirmwareTransfer(devices_, 0);
    ASSERT_TRUE(WaitUntil([] { return Debug().find("\nOTA FAILED loader not entered") != std::string::npos; }));
    ASSERT_TRUE(WaitUntil([] { return !LoaderWaitUnderWay(); }));
    EXPECT_EQ(Sleeps(8000), static_cast<std::size_t>(LoaderChecks));
    EXPECT_EQ(FirmwareTransferSnapshot().Paused, 0u);
    EXPECT_EQ(FirmwareTransferSnapshot().ImageIndex, 3u);
}

TEST_F(FirmwareTransfer, ARefusedStartIsLoggedAndChangesNothing) {
    Images(10, 10, 10, 10);
    Connect();
    ASSERT_TRUE(host::RefuseNextStart("Ring-A1"));
    BeginFirmwareTransfer(devices_, 0);
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    EXPECT_NE(Debug().find("\n 255"), std::string::npos);
    EXPECT_NE(Debug().find("\nOTA FAILED NAK"), std::string::npos);
    EXPECT_EQ(FirmwareTransferSnapshot().ImageIndex, 0u);
    EXPECT_TRUE(host::DeviceWrites("Ring-A1", 0x0103)->empty());
}

TEST_F(FirmwareTransfer, AnswersAreLoggedByteByByteAndAnEmptyOneChangesNothing) {
    Images(10, 10, 10, 10);
    Connect();
    ASSERT_TRUE(host::RefuseNextStart("Ring-A1"));
    BeginFirmwareTransfer(devices_, 0);  // registered; the start was refused
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    ClearDebug();
    ASSERT_TRUE(host::NotifyFromDevice("Ring-A1", 0x0102, {}));
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    EXPECT_EQ(Debug(), "\n");
    EXPECT_EQ(FirmwareTransferSnapshot().ImageIndex, 0u);
    ASSERT_TRUE(host::NotifyFromDevice("Ring-A1", 0x0102, {1, 5}));  // counts as complete
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    EXPECT_EQ(Debug().substr(0, 6), "\n\n 1 5");
    // Complete moves on to the next image, whose start goes out at once.
    EXPECT_EQ(Starts().at(1), (Bytes{0x10, 3, 10, 0, 0, 0}));
}

TEST_F(FirmwareTransfer, ARepeatedStartRegistersOnceSoNoImageIsSkipped) {
    Images(30, 30, 30, 30);
    Connect("\"loader\":true");
    ASSERT_TRUE(host::RefuseNextStart("Ring-A1"));
    BeginFirmwareTransfer(devices_, 0);
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    BeginFirmwareTransfer(devices_, 0);
    ASSERT_TRUE(Finished()) << Debug();
    EXPECT_EQ(Count(Debug(), "pose6d Event registered"), 1u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(host::ReceivedImage("Ring-A1", i), images_[i]) << i;
    EXPECT_EQ(host::ReceivedImage("Ring-A1", 4), std::nullopt);
    EXPECT_EQ(Count(Debug(), "\nOTA FINISHED"), 1u);
}

TEST_F(FirmwareTransfer, AReadyAnswerWhileSendingStartsNoSecondRun) {
    Images(60, 1, 1, 1);
    Connect("\"loader\":true");
    std::mutex gate;
    std::condition_variable opened;
    bool inRun = false, release = false;
    host::SetSleepHook([&](DWORD ms) {
        if (ms != 500) return;
        std::unique_lock<std::mutex> lock(gate);
        inRun = true;
        opened.notify_all();
        opened.wait(lock, [&] { return release; });
    });
    BeginFirmwareTransfer(devices_, 0);
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(opened.wait_for(lock, std::chrono::seconds(10), [&] { return inRun; }));
    }
    // The first data run is under way: another ready answer is ignored.
    unsigned char buffer[8] = {};
    auto* value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer);
    value->DataSize = 1;
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT event{};
    event.CharacteristicValue = value;
    OtaControlEventContext context{0, &devices_, devices_.ConnectedDevices[0]};
    EXPECT_EQ(FirmwareTransferSnapshot().Sending, 1u);
    OnOtaNotification(CharacteristicValueChangedEvent, &event, &context);
    {
        std::lock_guard<std::mutex> lock(gate);
        release = true;
    }
    opened.notify_all();
    ASSERT_TRUE(Finished()) << Debug();
    EXPECT_EQ(Count(Debug(), "\n writing: 0/60"), 1u);
    EXPECT_EQ(host::ReceivedImage("Ring-A1", 0), images_[0]);
}

TEST_F(FirmwareTransfer, AMissingImageFileSendsNoStartCommand) {
    Image("bcmapp.bin", Pattern(5, 1));  // no bcmapp.spec
    Connect();
    BeginFirmwareTransfer(devices_, 0);
    EXPECT_NE(Debug().find("\nOTA FAILED cannot read C:\\bcmapp.spec"), std::string::npos);
    EXPECT_TRUE(Starts().empty());
}

TEST_F(FirmwareTransfer, AnswersFromARecordAReconnectReplacedAreIgnored) {
    Images(10, 10, 10, 10);
    Connect();
    ASSERT_TRUE(host::RefuseNextStart("Ring-A1"));
    BeginFirmwareTransfer(devices_, 0);
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    {
        auto lock = devices_.LockDevices();
        devices_.EnumerateDevices();
        devices_.ConnectedDevices.clear();
        devices_.ConnectDevice(0);
    }
    ASSERT_TRUE(host::NotifyFromDevice("Ring-A1", 0x0102, {1}));
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    EXPECT_EQ(FirmwareTransferSnapshot().ImageIndex, 0u);
    EXPECT_EQ(Starts().size(), 1u);
}

}  // namespace
}  // namespace kestrane
