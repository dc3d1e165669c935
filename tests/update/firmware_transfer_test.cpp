// The firmware transfer against a simulated device, with recorded sleeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "../net/net_support.h"
#include "ble/device_manager.h"
#include "device_files.h"
#include "host_fixture.h"
#include "platform/gatt.h"
#include "update/firmware_transfer.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`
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
    static std::vector<BYTE> StartCodes() {
        std::vector<BYTE> codes;
        for (const Bytes& start : Starts()) codes.push_back(start.at(1));
        return codes;
    }
    void Reconnect() {
        auto lock = devices_.LockDevices();
        devices_.EnumerateDevices();
        devices_.ConnectedDevices.clear();
        devices_.ConnectDevice(0);
    }
    // The images the device completed are exactly the first `count` ones,
    // byte for byte, each once.
    void ExpectImagesReceived(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(host::ReceivedImage("Ring-A1", i), images_[i]) << "image " << i;
        EXPECT_EQ(host::ReceivedImage("Ring-A1", count), std::nullopt);
    }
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
    OtaControlEventContext context{0, &devices_, devices_.ConnectedDevices[0]->Serial};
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


// A loader wait belongs to the start that began it. Its first pass is held
// inside its 8000 ms wait while the world changes under it; once let go, it
// must not write into what has happened since.
enum class Meanwhile { NewStart, CompleteAnswer, Nothing };

struct StaleWaitCase {
    const char* what;
    bool reconnect;          // the device is connected again while the pass waits
    bool loaderFirst;        // the device enters its loader before what happens meanwhile
    Meanwhile meanwhile;
    bool letGoMidRun;        // the held pass goes on during the loader image's data run
    std::vector<BYTE> startCodes;  // every start command the device received, by its code
    std::size_t images;      // the images the device completed
    std::size_t finished;    // "\nOTA FINISHED" lines
    const char* failure;     // the "\nOTA FAILED" line expected, if any
};

class StaleLoaderWait : public FirmwareTransfer, public ::testing::WithParamInterface<StaleWaitCase> {};

TEST_P(StaleLoaderWait, EndsWithoutWritingIntoTheTransferThatFollowed) {
    const StaleWaitCase& c = GetParam();
    Images(30, 30, 30, 45);  // the loader image goes out in three pieces
    Connect();
    std::mutex gate;
    std::condition_variable changed;
    bool held = false, letGo = false;
    auto release = [&] {
        std::lock_guard<std::mutex> lock(gate);
        letGo = true;
        changed.notify_all();
    };
    // However the test ends, the held pass is let go before the gate goes.
    std::shared_ptr<void> letGoAtEnd(nullptr, [&](void*) {
        release();
        EXPECT_TRUE(WaitUntil([] { return !LoaderWaitUnderWay(); }));
        host::SetSleepHook(nullptr);
    });
    std::atomic<int> waits{0};
    host::SetSleepHook([&](DWORD ms) {
        if (ms == 8000) {
            int n = ++waits;
            if (n == 1) {  // the first wait's first pass
                std::unique_lock<std::mutex> lock(gate);
                held = true;
                changed.notify_all();
                changed.wait(lock, [&] { return letGo; });
            } else if (n == 2) {
                host::SetDeviceValue("Ring-A1", 0x0109, {0, 1});
            }
        } else if (ms == 500 && c.letGoMidRun) {
            FirmwareTransferState s = FirmwareTransferSnapshot();
            bool secondPiece = s.ImageIndex == 3 && s.Position == 20;
            if (!secondPiece) return;
            release();
            // The held pass has had its chance to write before this piece.
            EXPECT_TRUE(WaitUntil([] { return !LoaderWaitUnderWay(); }));
        }
    });

    BeginFirmwareTransfer(devices_, 0);
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; })) << Debug();
    }
    if (c.reconnect) Reconnect();
    if (c.loaderFirst) host::SetDeviceValue("Ring-A1", 0x0109, {0, 1});
    switch (c.meanwhile) {
        case Meanwhile::NewStart: BeginFirmwareTransfer(devices_, 0); break;
        case Meanwhile::CompleteAnswer: ASSERT_TRUE(host::NotifyFromDevice("Ring-A1", 0x0102, {1})); break;
        case Meanwhile::Nothing: break;
    }
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    if (!c.letGoMidRun) release();
    if (c.finished) {
        EXPECT_TRUE(Finished()) << Debug();
    }
    release();
    ASSERT_TRUE(WaitUntil([] { return !LoaderWaitUnderWay(); }));
    ASSERT_TRUE(host::WaitUntilDevicesIdle());

    EXPECT_EQ(StartCodes(), c.startCodes);
    ExpectImagesReceived(c.images);
    std::string debug = Debug();
    EXPECT_EQ(Count(debug, "\nOTA FINISHED"), c.finished);
    EXPECT_EQ(Count(debug, "\nOTA FAILED"), c.failure ? 1u : 0u) << debug;
    if (c.failure) {
        EXPECT_NE(debug.find(c.failure), std::string::npos) << debug;
    }
    EXPECT_EQ(FirmwareTransferSnapshot().Paused, 0u);
}

const StaleWaitCase StaleWaitCases[] = {
    {"a new start finds the device already in its loader", false, true, Meanwhile::NewStart, true,
     {7, 3, 6, 2, 2}, 4, 1, nullptr},
    {"a reconnect and a new start before the loader", true, false, Meanwhile::NewStart, false,
     {7, 3, 6, 2, 2, 2}, 4, 1, nullptr},
    {"the device says complete during the wait", false, false, Meanwhile::CompleteAnswer, false,
     {7, 3, 6, 2}, 3, 1, nullptr},
    {"a reconnect without a new start", true, false, Meanwhile::Nothing, false,
     {7, 3, 6, 2}, 3, 0, "\nOTA FAILED device not connected"},
};

INSTANTIATE_TEST_SUITE_P(Meanwhile, StaleLoaderWait, ::testing::ValuesIn(StaleWaitCases), testing::CaseName());

// The platform may deliver a device's answers on several threads at once.
// Here the device's own notifications are off and the test delivers its
// answers with the context the registration got: each ready answer on a
// thread of its own as soon as the device has taken a start command, and
// each complete answer on another thread while the data run is still
// sending its last piece.
class ConcurrentAnswers : public FirmwareTransfer {
protected:
    // The context handed to the platform with the update registration.
    static void* RegisteredContext() {
        auto calls = host::RecordedCalls("BluetoothGATTRegisterEvent");
        EXPECT_EQ(calls.size(), 1u);
        if (calls.empty()) return nullptr;
        // service handle, event type, count, characteristic handle, context, flags
        std::string args = calls[0].args;
        std::size_t at = 0;
        for (int field = 0; field < 4; ++field) at = args.find(", ", at) + 2;
        return reinterpret_cast<void*>(std::stoull(args.substr(at, args.find(',', at) - at), nullptr, 16));
    }

    // The device goes on taking commands and data, but its answers no longer
    // reach the service.
    void SilenceDevice() {
        const BleDevice& r = *devices_.ConnectedDevices.at(0);
        BTH_LE_GATT_CHARACTERISTIC control = r.OtaControlChar;
        std::array<BTH_LE_GATT_DESCRIPTOR, 10> descriptors{};
        USHORT count = 0;
        ASSERT_EQ(platform::BluetoothGATTGetDescriptors(r.DeviceHandle, &control, 10, descriptors.data(), &count,
                                                        BLUETOOTH_GATT_FLAG_NONE),
                  S_OK);
        for (USHORT i = 0; i < count; ++i) {
            if (descriptors[i].DescriptorType != ClientCharacteristicConfiguration) continue;
            BTH_LE_GATT_DESCRIPTOR_VALUE off{};
            off.DescriptorType = ClientCharacteristicConfiguration;
            ASSERT_EQ(platform::BluetoothGATTSetDescriptorValue(r.DeviceHandle, &descriptors[i], &off,
                                                                BLUETOOTH_GATT_FLAG_NONE),
                      S_OK);
        }
        ASSERT_FALSE(host::DeviceNotifying("Ring-A1", 0x0102));
    }

    static void Answer(void* context, BYTE code) {
        alignas(BTH_LE_GATT_CHARACTERISTIC_VALUE) unsigned char buffer[8] = {};
        auto* value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer);
        value->DataSize = 1;
        value->Data[0] = code;
        BLUETOOTH_GATT_VALUE_CHANGED_EVENT event{};
        event.CharacteristicValueDataSize = 1;
        event.CharacteristicValue = value;
        OnOtaNotification(CharacteristicValueChangedEvent, &event, context);
    }
};

TEST_F(ConcurrentAnswers, EachImageStillReachesTheDeviceOnceInOrder) {
    Images(45, 30, 20, 61);
    Connect("\"loader\":true");
    ASSERT_TRUE(host::RefuseNextStart("Ring-A1"));
    BeginFirmwareTransfer(devices_, 0);  // registers; the device refuses this start
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    void* context = RegisteredContext();
    ASSERT_NE(context, nullptr);
    SilenceDevice();

    host::SetSleepHook([context](DWORD ms) {
        if (ms != 500) return;
        FirmwareTransferState s = FirmwareTransferSnapshot();
        if (s.ImageSize - s.Position > 20) return;
        // The last piece is next: the device's complete answer comes in on
        // another thread while this run is still sending.
        std::thread other(Answer, context, BYTE{0x01});
        other.join();
    });
    std::atomic<bool> stop{false};
    std::thread device([&, seen = Starts().size()]() mutable {
        std::vector<std::thread> readies;
        while (!stop) {
            for (std::size_t now = Starts().size(); seen < now; ++seen)
                readies.emplace_back(Answer, context, BYTE{0x00});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& t : readies) t.join();
    });
    BeginFirmwareTransfer(devices_, 0);
    bool finished = Finished();
    stop = true;
    device.join();
    ASSERT_TRUE(finished) << Debug();
    ASSERT_TRUE(host::WaitUntilDevicesIdle());

    ExpectImagesReceived(4);
    EXPECT_EQ(StartCodes(), (std::vector<BYTE>{7, 7, 3, 6, 2}));
    std::string debug = Debug();
    EXPECT_EQ(Count(debug, "\nOTA FINISHED"), 1u);
    EXPECT_EQ(Count(debug, "\n writing: "), 3u + 2u + 1u + 4u);
    FirmwareTransferState s = FirmwareTransferSnapshot();
    EXPECT_EQ(s.ImageIndex, 0u);
    EXPECT_EQ(s.Sending + s.Paused + s.InLoader, 0u);
}

}  // namespace
}  // namespace kestrane
