// Every firmware update that starts ends with one firmware-end event on the
// framed stream: outcome 0 only when the device took every image, outcome 1
// however else it ends, so a client waiting for the end never waits forever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../net/net_support.h"
#include "device_files.h"
#include "host_fixture.h"
#include "net/framed_stream.h"
#include "platform/host/host_control.h"
#include "platform/host/faults.h"
#include "platform/host/sockets/sockets_control.h"
#include "update/firmware_transfer.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`
using testing::DeviceFile;
using testing::HostTest;
using testing::StandardDevice;
using testing::WaitUntil;

// Reads `size` bytes from `at` as a little-endian number: bytes 34 12 with size 2 give 0x1234;
// at() throws past the end.
std::uint64_t Le(const std::string& bytes, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

// The outcomes of the firmware-end events that reach a framed client within
// `wait`.
std::vector<int> Outcomes(host::LoopbackClient& client, std::chrono::milliseconds wait) {
    // Frames are a 2-byte type, a 4-byte body length and the body; only whole frames are parsed,
    // and a partial one waits in `buffer` for more bytes. Collecting runs until the deadline, so a
    // second firmware-end event within `wait` shows up as an extra entry.
    std::vector<int> ends;
    std::string buffer;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The size check comes first so the header read at bytes 2 to 5 stays inside the buffer.
        while (buffer.size() >= 6 && buffer.size() >= 6 + Le(buffer, 2, 4)) {
            std::size_t size = 6 + static_cast<std::size_t>(Le(buffer, 2, 4));
            std::string body = buffer.substr(6, size - 6);
            // In a device event the event code sits at body offset 12 and the firmware-end outcome
            // byte at offset 16.
            if (Le(buffer, 0, 2) == framed::DeviceEvent && Le(body, 12, 2) == framed::FirmwareEnd)
                ends.push_back(static_cast<unsigned char>(body.at(16)));
            buffer.erase(0, size);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ends;
        // The receive is bounded by the time left; Pending then adds anything else already
        // waiting.
        buffer += client.Receive(1, left);
        buffer += client.Pending();
    }
}

class FirmwareEnd : public HostTest {
protected:
    // An hour's loader delay means the device never enters its loader unless a case shortens it.
    // Waiting for the recorded accept makes sure the listener is up before the test's client
    // connects.
    void SetUp() override {
        HostTest::SetUp();
        host::SetLinkDelay(std::chrono::milliseconds(0));
        host::SetLoaderEntryDelay(std::chrono::hours(1));  // never, unless a case says
        std::filesystem::create_directories(Root() / "drive_c");
        framed::StartFramedStreamListener();
        ASSERT_TRUE(WaitUntil([] { return !host::RecordedCalls("accept").empty(); }));
    }
    void TearDown() override {
        // Waits until no loader wait or device work remains, since devices_ goes away with the
        // test.
        EXPECT_TRUE(WaitUntil([] { return !LoaderWaitUnderWay(); }));
        EXPECT_TRUE(host::WaitUntilDevicesIdle());
        HostTest::TearDown();
    }
    void Images() {
        for (const char* name : {"bcmapp.spec", "bcmapp.bin", "stmapp.spec", "stmapp.bin"})
            std::ofstream(Root() / "drive_c" / name, std::ios::binary) << std::string(30, 'k');
    }
    void Connect() {
        UseDevices(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2", "")}));
        auto lock = devices_.LockDevices();
        devices_.EnumerateDevices();
        devices_.ConnectDevice(0);
    }
public:
    // Public so the case functions, which take a FirmwareEnd&, can call it. Clearing
    // ConnectedDevices makes ConnectDevice create a new record for the same device.
    void Reconnect() {
        auto lock = devices_.LockDevices();
        devices_.EnumerateDevices();
        devices_.ConnectedDevices.clear();
        devices_.ConnectDevice(0);
    }

protected:
    DeviceManager devices_{DeviceManager::WithoutEndpoints{}};
};

struct EndCase {
    std::string what;
    bool images;
    // Before the start, and once the transfer waits for the device's loader.
    std::function<void(FirmwareEnd&)> before, whileWaiting;
    std::vector<int> outcomes;
};

// "every image sent" sets the loader delay to zero so the device reaches its loader; "the loader
// wait gives up" keeps the hour-long delay so every check fails.
const std::vector<EndCase> EndCases = {
    {"every image sent", true, [](FirmwareEnd&) { host::SetLoaderEntryDelay(std::chrono::milliseconds(0)); }, {}, {0}},
    {"the device refuses", true, [](FirmwareEnd&) { ASSERT_TRUE(host::RefuseNextStart("Ring-A1")); }, {}, {1}},
    {"the image files are missing", false, {}, {}, {1}},
    {"a write fails", true, [](FirmwareEnd&) { host::FailCall("BluetoothGATTSetCharacteristicValue", 1, 0x80070079u); },
     {}, {1}},
    {"the loader wait gives up", true, {}, {}, {1}},
    {"a reconnect replaces the device", true, {}, [](FirmwareEnd& t) { t.Reconnect(); }, {1}},
    {"the service stops", true, {}, [](FirmwareEnd&) { EndFirmwareTransferForStop(); }, {1}},
};

class FirmwareEnds : public FirmwareEnd, public ::testing::WithParamInterface<EndCase> {};

TEST_P(FirmwareEnds, AreToldOnceWithTheirOutcome) {
    const EndCase& c = GetParam();
    if (c.images) Images();
    Connect();
    host::LoopbackClient client(20002);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitUntil([] { return framed::HasFramedClients(); }));
    if (c.before) c.before(*this);
    // The loader wait's first check waits for the case's action.
    std::atomic<bool> acted{!c.whileWaiting};
    // Holds each 8000 ms loader-wait sleep until the case has acted, so the action lands during
    // the wait's first pass.
    host::SetSleepHook([&acted](DWORD ms) {
        while (ms == 8000 && !acted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    BeginFirmwareTransfer(devices_, 0);
    if (c.whileWaiting) {
        // Acts only once the transfer is paused and a loader wait is running, the state the action
        // is meant to interrupt.
        EXPECT_TRUE(WaitUntil([] { return FirmwareTransferSnapshot().Paused != 0 && LoaderWaitUnderWay(); }));
        c.whileWaiting(*this);
        acted = true;
    }
    EXPECT_EQ(Outcomes(client, std::chrono::milliseconds(1500)), c.outcomes);
    // Releases the hook in case the wait is still held, then waits for the loader wait to end
    // before removing the hook, which refers to `acted` on this stack.
    acted = true;
    EXPECT_TRUE(WaitUntil([] { return !LoaderWaitUnderWay(); }));
    host::SetSleepHook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ends, FirmwareEnds, ::testing::ValuesIn(EndCases), testing::CaseName());

}  // namespace
}  // namespace kestrane
