// The radio link of one simulated device: what the device sends arrives on
// the link's own thread, in order, after the link delay. Different devices'
// links run at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace host {

class DeviceLink {
public:
    DeviceLink();
    ~DeviceLink();  // drops what has not arrived yet
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Runs `arrival` on the link thread one link delay from now.
    void Post(std::function<void()> arrival);
    bool OnLinkThread() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// About one connection interval by default.
void SetLinkDelay(std::chrono::milliseconds delay);
std::chrono::milliseconds LinkDelay();

}  // namespace host
