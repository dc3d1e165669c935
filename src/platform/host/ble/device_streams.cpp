// Demo data: a streaming device sends values at its configured rates while
// its receivers have notifications on.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/host/ble/simulated_world.h"

namespace host {
namespace {

void PutInt16(Bytes& out, double value) {
    auto v = static_cast<std::int16_t>(std::lround(value));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(v) >> 8) & 0xFF));
}

struct Stream {
    USHORT characteristic;
    unsigned rate;
    Bytes (*payload)(double t, unsigned n);
};

Bytes Pose6D(double t, unsigned) {
    Bytes out;
    PutInt16(out, 1000 * std::sin(t));
    PutInt16(out, 1000 * std::cos(t));
    PutInt16(out, 500 * std::sin(t / 2));
    PutInt16(out, 1800 * std::sin(t / 3));
    PutInt16(out, 900 * std::cos(t / 4));
    PutInt16(out, 450 * std::sin(t / 5));
    return out;
}
Bytes Point2D(double t, unsigned) {
    Bytes out;
    PutInt16(out, 320 + 300 * std::cos(t));
    PutInt16(out, 240 + 200 * std::sin(t));
    return out;
}
Bytes Button(double, unsigned n) { return {static_cast<std::uint8_t>(n % 2)}; }
Bytes Gesture(double, unsigned n) { return {static_cast<std::uint8_t>(1 + n % 4)}; }

// Each device moves on a phase of its own, so two demo devices differ.
void Run(std::weak_ptr<VirtualDevice> weak, std::vector<Stream> streams, double phase) {
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    std::vector<clock::time_point> due(streams.size(), start);
    std::vector<unsigned> sent(streams.size(), 0);
    for (;;) {
        auto next = *std::min_element(due.begin(), due.end());
        std::this_thread::sleep_until(next);
        auto dev = weak.lock();
        if (!dev) return;
        auto now = clock::now();
        double t = std::chrono::duration<double>(now - start).count() + phase;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (now < due[i]) continue;
            due[i] += std::chrono::microseconds(1000000 / streams[i].rate);
            if (due[i] < now) due[i] = now;  // never catch up in a burst
            USHORT handle = 0;
            {
                std::lock_guard<std::mutex> guard(World().lock);
                auto* c = dev->FindByValue(streams[i].characteristic);
                if (!c || !c->notifying || !dev->present) continue;
                handle = c->record.AttributeHandle;
            }
            Notify(dev, handle, streams[i].payload(t, sent[i]++));
        }
    }
}

}  // namespace

void StartStreams(const std::shared_ptr<VirtualDevice>& device) {
    std::vector<Stream> streams;
    const StreamRates& r = device->streams;
    if (r.pose6d) streams.push_back({0x0205, r.pose6d, Pose6D});
    if (r.point2d) streams.push_back({0x0206, r.point2d, Point2D});
    if (r.button) streams.push_back({0x0207, r.button, Button});
    if (r.gesture) streams.push_back({0x0208, r.gesture, Gesture});
    if (streams.empty()) return;
    double phase = 1.7 * device->devInst;
    std::thread(Run, std::weak_ptr<VirtualDevice>(device), std::move(streams), phase).detach();
}

}  // namespace host
