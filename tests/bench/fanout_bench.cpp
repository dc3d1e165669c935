// The fan-out measured side by side (scripts/bench.sh drives it):
//   fanout_bench raw COUNT RATE     a plain blocking send loop to COUNT subscribers
//   fanout_bench fanout COUNT RATE  the service's own fan-out, in this process
//   fanout_bench client COUNT SECONDS [gaps-allowed] [stalled]
//                                   COUNT subscribers of port 20001; prints one
//                                   line (stalled: one more that never reads)
//   fanout_bench idle COUNT         holds COUNT idle subscribers until its input closes
// Servers listen on port 20001 and send 14-byte frames as the service does
// for a pose6D value of device 0: 8 bytes of steady-clock nanoseconds when it
// left, a 4-byte number, the tag 0 0. RATE 0 is as fast as they go.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_subscribers.h"
#include "net/endpoints.h"
#include "net/listener.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::FrameSize;
using bench::Now;

void MakeFrame(unsigned char* frame, std::uint32_t n) {
    std::uint64_t now = Now();
    for (int i = 0; i < 8; ++i) frame[i] = static_cast<unsigned char>(now >> (8 * i));
    for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<unsigned char>(n >> (8 * i));
    frame[12] = 0;
    frame[13] = 0;
}

// Calls `send` once per frame, at `rate` frames a second (0: unpaced), for good.
template <typename Send>
void Stream(unsigned rate, Send send) {
    unsigned char frame[FrameSize];
    auto due = Clock::now();
    for (std::uint32_t n = 0;; ++n) {
        if (rate) {
            due += std::chrono::nanoseconds(1000000000 / rate);
            std::this_thread::sleep_until(due);
        }
        MakeFrame(frame, n);
        send(frame);
    }
}

int Raw(int count, unsigned rate) {
    auto listener = kestrane::Listener::SetUp("20001");
    if (!listener) return 1;
    std::vector<SOCKET> subscribers;
    while (static_cast<int>(subscribers.size()) < count) subscribers.push_back(listener->Accept());
    Stream(rate, [&](const unsigned char* frame) {
        for (SOCKET s : subscribers) platform::send(s, reinterpret_cast<const char*>(frame), FrameSize, 0);
    });
    return 0;
}

int Fanout(int count, unsigned rate) {
    kestrane::StartSubscriberListener();
    while (kestrane::SubscriberList().Size() < static_cast<std::size_t>(count))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Stream(rate, [](const unsigned char* frame) { kestrane::SendToSubscribers(frame, FrameSize); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 && !(argc == 3 && std::string(argv[1]) == "idle")) {
        std::cerr << "usage: fanout_bench raw|fanout COUNT RATE | client COUNT SECONDS [gaps-allowed] [stalled] | idle COUNT\n";
        return 2;
    }
    std::string mode = argv[1];
    int count = std::atoi(argv[2]);
    if (mode == "raw") return Raw(count, static_cast<unsigned>(std::atoi(argv[3])));
    if (mode == "fanout") return Fanout(count, static_cast<unsigned>(std::atoi(argv[3])));
    if (mode == "client") {
        bool gapsAllowed = false, stalled = false;
        for (int i = 4; i < argc; ++i) {
            gapsAllowed = gapsAllowed || std::string(argv[i]) == "gaps-allowed";
            stalled = stalled || std::string(argv[i]) == "stalled";
        }
        return bench::Client(count, std::atof(argv[3]), gapsAllowed, stalled);
    }
    if (mode == "idle") return bench::Idle(count);
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}
