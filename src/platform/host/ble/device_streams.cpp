// Demo data: a streaming device sends values at its configured rates while
// its receivers have notifications on. The values are made once, when the
// streams start, and sent from there: a sample costs no arithmetic and no
// allocation, whatever the rate.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/host/ble/simulated_world.h"

namespace host {
namespace {

// One loop of the demo motion, in samples; each axis turns a whole number of
// times per loop, so the loop has no seam.
constexpr std::size_t LoopSamples = 4096;

// A stream whose notifications are off is looked at again this often, not at
// its rate.
constexpr auto IdleCheck = std::chrono::milliseconds(20);

// The fastest a stream sends; a higher rate in the device file sends at this.
constexpr auto ShortestPeriod = std::chrono::microseconds(1);

// Most values a stream sends at once when it is behind, and the periods that
// may: a slower stream never catches up in a burst.
constexpr std::size_t MaxBurst = 256;
constexpr auto BurstsBelow = std::chrono::microseconds(100);

// Most values a device's streams keep in flight on its link, as a radio's
// transmit buffers: a stream faster than the link takes waits for room rather
// than making values only to lose them, and skips what fell due meanwhile.
constexpr std::size_t InFlightWindow = 1024;

void PutInt16(std::uint8_t* out, double value) {
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value)));
    out[0] = static_cast<std::uint8_t>(v & 0xFF);
    out[1] = static_cast<std::uint8_t>(v >> 8);
}

struct Samples {
    std::size_t size = 0;  // bytes per sample
    std::vector<std::uint8_t> bytes;  // LoopSamples samples, back to back
    const std::uint8_t* At(std::size_t n) const { return bytes.data() + (n % LoopSamples) * size; }
};

double Angle(std::size_t n, int turns) { return 2 * M_PI * turns * static_cast<double>(n) / LoopSamples; }

Samples Pose6D() {
    Samples s{12, std::vector<std::uint8_t>(LoopSamples * 12)};
    for (std::size_t n = 0; n < LoopSamples; ++n) {
        std::uint8_t* out = s.bytes.data() + n * 12;
        PutInt16(out + 0, 1000 * std::sin(Angle(n, 60)));
        PutInt16(out + 2, 1000 * std::cos(Angle(n, 60)));
        PutInt16(out + 4, 500 * std::sin(Angle(n, 30)));
        PutInt16(out + 6, 1800 * std::sin(Angle(n, 20)));
        PutInt16(out + 8, 900 * std::cos(Angle(n, 15)));
        PutInt16(out + 10, 450 * std::sin(Angle(n, 12)));
    }
    return s;
}
Samples Point2D() {
    Samples s{4, std::vector<std::uint8_t>(LoopSamples * 4)};
    for (std::size_t n = 0; n < LoopSamples; ++n) {
        PutInt16(s.bytes.data() + n * 4, 320 + 300 * std::cos(Angle(n, 60)));
        PutInt16(s.bytes.data() + n * 4 + 2, 240 + 200 * std::sin(Angle(n, 60)));
    }
    return s;
}
Samples Button() {
    Samples s{1, std::vector<std::uint8_t>(LoopSamples)};
    for (std::size_t n = 0; n < LoopSamples; ++n) s.bytes[n] = static_cast<std::uint8_t>(n % 2);
    return s;
}
Samples Gesture() {
    Samples s{1, std::vector<std::uint8_t>(LoopSamples)};
    for (std::size_t n = 0; n < LoopSamples; ++n) s.bytes[n] = static_cast<std::uint8_t>(1 + n % 4);
    return s;
}

struct Stream {
    USHORT characteristic;
    std::chrono::nanoseconds period;
    Samples samples;
    bool stamped = false;
};

// When it was sent and its number, little-endian, in a pose6D's 12 bytes.
void Stamp(std::uint8_t* out, std::size_t n) {
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(now >> (8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

std::chrono::nanoseconds Period(unsigned rate) {
    return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(1000000000 / rate), ShortestPeriod);
}

// Each device starts at a point of the loop of its own, so two demo devices differ.
void Run(std::weak_ptr<VirtualDevice> weak, std::vector<Stream> streams, std::size_t start) {
    using clock = std::chrono::steady_clock;
    std::vector<clock::time_point> due(streams.size(), clock::now());
    std::vector<std::size_t> sent(streams.size(), start);
    bool full = false;  // the last round found the link's window taken
    for (;;) {
        const auto next = *std::min_element(due.begin(), due.end());
        if (!full) std::this_thread::sleep_until(next);
        auto dev = weak.lock();
        if (!dev) return;
        if (full) {
            // Bounded, so a device taken away is not held here for long.
            dev->link->WaitForRoom(InFlightWindow / 2, clock::now() + IdleCheck);
            full = false;
        }
        auto now = clock::now();
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (now < due[i]) continue;
            Stream& s = streams[i];
            USHORT handle = 0;
            {
                std::lock_guard<std::mutex> guard(World().lock);
                auto* c = dev->FindByValue(s.characteristic);
                if (c && c->notifying && dev->Reachable()) handle = c->record.AttributeHandle;
            }
            // Values fall due faster than a thread wakes up at high rates: what
            // has fallen due goes together, up to a bound, so a fast stream costs
            // no wake-up per value.
            std::size_t count = 0;
            if (handle != 0) {
                auto behind = static_cast<std::size_t>((now - due[i]) / s.period) + 1;
                count = s.period < BurstsBelow ? std::min(behind, MaxBurst) : 1;
                const std::size_t inFlight = dev->link->InFlight();
                const std::size_t room = inFlight < InFlightWindow ? InFlightWindow - inFlight : 0;
                if (room < count) {
                    count = room;
                    full = true;
                }
            }
            bool on = handle != 0;
            for (std::size_t k = 0; k < count; ++k) {
                std::uint8_t stamp[12];
                const std::uint8_t* value = s.samples.At(sent[i]);
                if (s.stamped) {
                    Stamp(stamp, sent[i]);
                    value = stamp;
                }
                on = Notify(dev, handle, value, s.samples.size);
                if (!on) break;
                ++sent[i];
            }
            due[i] += on ? s.period * static_cast<long>(count) : std::chrono::duration_cast<std::chrono::nanoseconds>(IdleCheck);
            if (due[i] < now) due[i] = now;  // what is further behind is skipped
        }
    }
}

}  // namespace

void StartStreams(const std::shared_ptr<VirtualDevice>& device) {
    std::vector<Stream> streams;
    const StreamRates& r = device->streams;
    if (r.pose6d) streams.push_back({0x0205, Period(r.pose6d), Pose6D(), r.stamped});
    if (r.point2d) streams.push_back({0x0206, Period(r.point2d), Point2D()});
    if (r.button) streams.push_back({0x0207, Period(r.button), Button()});
    if (r.gesture) streams.push_back({0x0208, Period(r.gesture), Gesture()});
    if (streams.empty()) return;
    std::size_t start = r.stamped ? 0 : (device->devInst * 1109) % LoopSamples;
    std::thread(Run, std::weak_ptr<VirtualDevice>(device), std::move(streams), start).detach();
}

}  // namespace host
