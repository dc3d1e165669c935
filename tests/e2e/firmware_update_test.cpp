// A firmware update end to end, in both device worlds: the running service, a simulated device,
// four image files at the root of drive C:, and control code 146.
#include <gtest/gtest.h>

#include <map>
#include <variant>

#include "kestrane/client.h"
#include "programs.h"

namespace kestrane::e2e {
namespace {

// Lowercase hex, two digits per byte, high nibble first; for example {0x1e, 0x0a} gives "1e0a".
// The result matches the format of blesim's image output.
std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

class FirmwareUpdate : public HostRootTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(TakeFixedPorts());
        // The cloud check finds nothing there and ends; the transfer goes on regardless.
        ::setenv("KESTRANE_CLOUD_ENDPOINT", "http://127.0.0.1:9", 1);
        WriteDevices(R"({"devices":[{"name":"Ring-A1","address":"c0ffee00a1b2","layout":"standard","loader":false}]})");
        // Only the Bluez backend needs the bus. If the bus fails to start, SetUp stops and reports
        // the bus's error.
        if (GetParam() == Backend::Bluez) {
            ASSERT_TRUE(bus_.Start()) << bus_.Error();
        }
        ASSERT_EQ(Service({"-install"}).status, 0);
        // The image files are written into this folder.
        fs::create_directories(Root() / "drive_c");
    }
    void TearDown() override {
        // The result is ignored, so teardown also runs when the start failed or the service is
        // already stopped.
        Sc({"stop", "KestraneService"});
        HostRootTest::TearDown();
    }
    Bytes Image(const char* name, std::size_t size, std::uint8_t seed) {
        Bytes bytes(size);
        // The bytes are deterministic and truncated to 8 bits; for example, seed 1 gives 31, 38,
        // 45 and so on. The bytes are both written to drive_c/name and returned for the later
        // comparison.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
        std::ofstream(Root() / "drive_c" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    BluezBus bus_;
};

TEST_P(FirmwareUpdate, TheDeviceReceivesAllFourImagesInOrderThroughTheLoaderWait) {
    std::vector<Bytes> images = {Image("bcmapp.spec", 30, 1), Image("bcmapp.bin", 45, 2), Image("stmapp.spec", 10, 3),
                                 Image("stmapp.bin", 25, 4)};
    Result started = Sc({"start", "KestraneService"});
    ASSERT_EQ(started.out, "STATE: 4 RUNNING\n") << started;
    Client names(19999);
    ASSERT_TRUE(names.Connected());
    names.Send("Ring-A1");
    // The device name must get this exact four-byte reply before the update is sent.
    ASSERT_EQ(names.Receive(4), HexBytes("61636365"));

    kestrane::client::FramedStream framed;

    Result update = Sc({"control", "KestraneService", "146"});
    ASSERT_EQ(update.status, 0) << update;

    // Polls debug.log every 250 ms for up to 90 seconds. The leading \n means "OTA FINISHED" must
    // start a line after the first.
    auto deadline = Clock::now() + std::chrono::seconds(90);
    while (ReadFile(Root() / "debug.log").find("\nOTA FINISHED") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::string debug = ReadFile(Root() / "debug.log");
    ASSERT_NE(debug.find("\nOTA FINISHED"), std::string::npos);

    // blesim returns the i-th image the device received, so a match proves the order as well as
    // the contents.
    for (std::size_t i = 0; i < images.size(); ++i) {
        Result image = Blesim({"image", "Ring-A1", std::to_string(i)});
        EXPECT_EQ(image.out, Hex(images[i]) + "\n") << "image " << i;
    }
    EXPECT_NE(Blesim({"image", "Ring-A1", "4"}).status, 0) << "no fifth image";
    // The device entered its loader before the last image.
    auto paused = debug.find("\nAbout to pause for STM");
    auto finished = debug.find("\nPause finished");
    EXPECT_NE(paused, std::string::npos);
    EXPECT_NE(finished, std::string::npos);
    EXPECT_LT(paused, finished);
    std::string starts = Blesim({"writes", "Ring-A1", "0102"}).out;
    // 4 × 13 covers four lines of 12 hex characters plus a newline each; any later writes are not
    // compared.
    EXPECT_EQ(starts.substr(0, 4 * 13),
              "10071e000000\n10032d000000\n10060a000000\n100219000000\n");
    EXPECT_EQ(Sc({"query", "KestraneService"}).out, "STATE: 4 RUNNING\n");

    // The framed stream followed each image up to its size, then the end.
    namespace kc = kestrane::client;
    std::map<int, std::pair<std::uint32_t, std::uint32_t>> lastProgress;  // image -> (sent, size)
    std::optional<kc::DeviceEvent> end;
    // Each wait lasts up to 5 seconds. Messages that are not device events are skipped, and every
    // event must be for device index 0. The loop ends at the first FirmwareEnd.
    while (!end) {
        auto m = framed.Next(std::chrono::seconds(5));
        ASSERT_TRUE(m) << "no end event";
        const auto* e = std::get_if<kc::DeviceEvent>(&*m);
        if (!e) continue;
        EXPECT_EQ(e->Index, 0);
        if (e->Kind == kc::EventKind::FirmwareProgress) {
            auto& last = lastProgress[e->Image];
            // Progress within one image must strictly increase; the last (sent, size) pair seen is
            // kept.
            EXPECT_GT(e->Sent, last.first) << "image " << int(e->Image);
            last = {e->Sent, e->Size};
        }
        if (e->Kind == kc::EventKind::FirmwareEnd) end = *e;
    }
    EXPECT_TRUE(end->Succeeded);
    std::map<int, std::pair<std::uint32_t, std::uint32_t>> expected;
    for (std::size_t i = 0; i < images.size(); ++i)
        expected[static_cast<int>(i)] = {static_cast<std::uint32_t>(images[i].size()),
                                         static_cast<std::uint32_t>(images[i].size())};
    // Each of the four images, and no other, must end with its sent count equal to its size.
    EXPECT_EQ(lastProgress, expected);
}

INSTANTIATE_TEST_SUITE_P(Backends, FirmwareUpdate, ::testing::Values(Backend::Simulated, Backend::Bluez),
                         BackendName());

}  // namespace
}  // namespace kestrane::e2e
