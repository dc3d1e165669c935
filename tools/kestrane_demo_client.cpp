// kestrane-demo-client: what a client of the running service sees, through
// the client library.
//
//   kestrane-demo-client [SECONDS] DEVICE...
//
// Reads the framed stream's hello (20002), names each DEVICE on the name
// channel (19999) and subscribes to its pose6D stream (control code 130),
// prints the frames of the legacy stream (20001) and of the framed stream
// decoded for SECONDS (default 3), then lists the device names and reads each
// device's battery level (148, on 20000). Control codes go through the
// service manager, as `kestrane-sc control KestraneService CODE` would send
// them.
//
// Whatever ends it (the end of its time, an error, SIGINT, SIGTERM, or its
// output going away: SIGPIPE), it unsubscribes what it subscribed.
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "kestrane/client.h"
#include "platform/host/printable.h"

namespace {

namespace kc = kestrane::client;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

// Whether to go on: no signal came and the output still goes somewhere.
bool GoingOn() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) stopping = 1;
    return !stopping;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char two[4];
    for (auto b : bytes) {
        std::snprintf(two, sizeof two, "%02x ", b);
        out += two;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

int Run(int seconds, const std::vector<std::string>& devices) {
    kc::Service service;
    kc::FramedStream framed;
    kc::LegacyStream legacy;
    const kc::Hello& hello = framed.GetHello();
    std::printf("== framed stream (20002): protocol version %u, %zu devices\n", static_cast<unsigned>(hello.Version),
                hello.Devices.size());
    for (const auto& d : hello.Devices)
        std::printf("   index %u  %s  %-8s %s\n", static_cast<unsigned>(d.Index), host::Printable(d.Address).c_str(),
                    host::Printable(d.Name).c_str(),
                    d.Connected ? "connected" : "not connected");

    std::puts("\n== name exchange and pose6D subscription (control code 130)");
    // Only the devices asked for are shown: others may be sending for
    // another client.
    std::vector<std::uint16_t> indices;
    std::vector<std::string> addresses;
    for (const auto& device : devices) {
        service.Subscribe(device, kc::Pose6DCharacteristic);
        for (const auto& d : hello.Devices)
            if (d.Name == device) indices.push_back(d.Index), addresses.push_back(d.Address);
        std::printf("   -> 19999 \"%s\", control 130 (subscribe pose6D of %s)\n", device.c_str(), device.c_str());
    }
    auto asked = [&](std::uint16_t index) { return std::find(indices.begin(), indices.end(), index) != indices.end(); };
    auto sentByAsked = [&](const kc::Notification& n) {
        if (!n.Address.empty() && n.Address != "000000000000")
            return std::find(addresses.begin(), addresses.end(), n.Address) != addresses.end();
        return asked(n.Index);
    };

    std::printf("\n== %d s of frames: the legacy stream (20001) and the framed stream (20002)\n", seconds);
    std::map<int, int> counts;
    std::vector<std::uint8_t> pending;
    std::uint32_t lastSequence = 0, lost = 0;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end && GoingOn()) {
        auto got = legacy.Receive(std::chrono::milliseconds(20));
        pending.insert(pending.end(), got.begin(), got.end());
        for (const auto& f : kc::TakeLegacyFrames(pending, 12))
            if (asked(f.Index)) std::printf("   20001  device %u  [%s]\n", static_cast<unsigned>(f.Index), Hex(f.Value).c_str());
        while (auto m = framed.Next(std::chrono::milliseconds(0))) {
            const auto* n = std::get_if<kc::Notification>(&*m);
            if (!n) continue;
            if (lastSequence && n->Sequence != lastSequence + 1) lost += n->Sequence - lastSequence - 1;
            lastSequence = n->Sequence;
            if (!sentByAsked(*n)) continue;
            ++counts[n->Index];
            if (const auto* p = std::get_if<kc::Pose6D>(&n->Decoded))
                std::printf("   20002  #%u t=%llu us  device %u pose6D x=%6d y=%6d z=%6d yaw=%6d pitch=%6d roll=%6d\n",
                            static_cast<unsigned>(n->Sequence),
                            static_cast<unsigned long long>(n->TimestampUs - hello.ClockBaseUs),
                            static_cast<unsigned>(n->Index), p->X, p->Y, p->Z, p->Yaw, p->Pitch, p->Roll);
        }
    }
    for (const auto& [index, count] : counts) std::printf("   device %d: %d frames\n", index, count);
    std::printf("   frames lost on the framed stream: %u\n", static_cast<unsigned>(lost));
    legacy.EndSubscription();
    for (const auto& device : devices) service.Unsubscribe(device, kc::Pose6DCharacteristic);
    if (!GoingOn()) return 1;

    std::puts("\n== device names");
    for (const auto& name : service.DeviceNames()) std::printf("   %s\n", host::Printable(name).c_str());

    std::puts("\n== battery level (control code 148): 4 bytes, little-endian, on port 20000");
    for (const auto& device : devices) {
        try {
            std::printf("   battery of %s: %u%%\n", device.c_str(), static_cast<unsigned>(service.BatteryLevel(device)));
        } catch (const kc::ReadFailedError&) {
            std::printf("   battery of %s: read failed\n", device.c_str());
        }
    }
    return counts.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    int seconds = 3;
    if (argc > 1 && std::atoi(argv[1]) > 0) {
        seconds = std::atoi(argv[1]);
        first = 2;
    }
    std::vector<std::string> devices(argv + first, argv + argc);
    if (devices.empty()) {
        std::fputs("usage: kestrane-demo-client [SECONDS] DEVICE...\n", stderr);
        return 2;
    }
    std::signal(SIGINT, Stop);
    std::signal(SIGTERM, Stop);
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a closed output shows as a failed write, and the loop ends
#endif
    try {
        return Run(seconds, devices);
    } catch (const kc::UnknownDeviceError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (const kc::Error& e) {
        std::fprintf(stderr, "%s (error %ld): is KestraneService installed and running?\n", e.what(), e.Code);
        return 1;
    }
}
