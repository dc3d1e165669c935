// The radio link of one simulated device: what the device sends arrives on
// the link's own thread, in order, after the link delay. Different devices'
// links run at the same time.
//
// A link holds a bounded number of values in flight (and bytes of them), in
// storage made once, so a value costs no allocation on its way; a value sent
// while the link is full is lost, as on a congested radio, and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/types.h"

namespace host {

struct VirtualDevice;

// What the link thread does with a value that has arrived.
using LinkReceiver = void (*)(const std::shared_ptr<VirtualDevice>& device, USHORT characteristic,
                              USHORT valueHandle, const std::uint8_t* value, std::size_t size);

class DeviceLink {
public:
    // Values, and bytes of them, in flight at most: far more than a
    // connection interval ever holds, and over a second of the fastest
    // stream at the default delay. A steady stream touches only the first
    // pages of the byte store: the store is reused from the front.
    static constexpr std::size_t Capacity = 4096;
    static constexpr std::size_t ByteCapacity = 4u << 20;

    DeviceLink();
    ~DeviceLink();  // drops what has not arrived yet
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Hands the value to `receive` on the link thread one link delay from
    // now, with the device while it lives. False when it is lost because the
    // link is full (counted). A link serves one device and one receiver: the
    // first post's.
    bool Post(const std::shared_ptr<VirtualDevice>& device, LinkReceiver receive, USHORT characteristic,
              USHORT valueHandle, const std::uint8_t* value, std::size_t size);
    bool OnLinkThread() const;
    // Values lost because every slot was taken.
    std::uint64_t Dropped() const;
    // Values posted and not yet handed over.
    std::size_t InFlight() const;
    // How far into the byte store values have ever reached.
    std::size_t BytesReached() const;
    // Waits until fewer than `below` values are in flight, or until `until`,
    // or until the link stops. True when below.
    bool WaitForRoom(std::size_t below, std::chrono::steady_clock::time_point until) const;
    // This link's own delay; without one, the default (LinkDelay()).
    void SetDelay(std::optional<std::chrono::milliseconds> delay);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// About one connection interval by default.
void SetLinkDelay(std::chrono::milliseconds delay);
std::chrono::milliseconds LinkDelay();

}  // namespace host
