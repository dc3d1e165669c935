#include "platform/host/ble/device_link.h"

#include <atomic>

#include "platform/host/host_control.h"

namespace host {
namespace {

std::atomic<long long> linkDelayMs{15};

// Arrivals posted on any link and not yet run, for WaitUntilDevicesIdle.
struct Idle {
    std::mutex lock;
    std::condition_variable changed;
    long pending = 0;
};
Idle& IdleState() {
    static auto* idle = new Idle;  // never destroyed: link threads outlive main
    return *idle;
}

void Settle(long count) {
    Idle& idle = IdleState();
    std::lock_guard<std::mutex> guard(idle.lock);
    idle.pending -= count;
    idle.changed.notify_all();
}

}  // namespace

struct DeviceLink::State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> queue;
    bool stopping = false;
    bool started = false;
    std::thread::id thread;
};

DeviceLink::DeviceLink() : state_(std::make_shared<State>()) {}

DeviceLink::~DeviceLink() {
    long dropped = 0;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->stopping = true;
        dropped = static_cast<long>(state_->queue.size());
        state_->queue.clear();
    }
    state_->wake.notify_all();
    if (dropped) Settle(dropped);
}

void DeviceLink::Post(std::function<void()> arrival) {
    {
        std::lock_guard<std::mutex> guard(IdleState().lock);
        ++IdleState().pending;
    }
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->queue.emplace_back(std::chrono::steady_clock::now() + LinkDelay(), std::move(arrival));
    state_->wake.notify_all();
    if (state_->started) return;
    state_->started = true;
    std::thread([state = state_] {
        std::unique_lock<std::mutex> lock(state->lock);
        state->thread = std::this_thread::get_id();
        while (!state->stopping) {
            if (state->queue.empty()) {
                state->wake.wait(lock);
                continue;
            }
            auto due = state->queue.front().first;
            if (std::chrono::steady_clock::now() < due) {
                state->wake.wait_until(lock, due);
                continue;
            }
            auto arrival = std::move(state->queue.front().second);
            state->queue.pop_front();
            lock.unlock();
            try {
                arrival();
            } catch (...) {
                // a device's link never dies of what a receiver did
            }
            Settle(1);
            lock.lock();
        }
    }).detach();
}

bool DeviceLink::OnLinkThread() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->started && state_->thread == std::this_thread::get_id();
}

void SetLinkDelay(std::chrono::milliseconds delay) { linkDelayMs.store(delay.count()); }
std::chrono::milliseconds LinkDelay() { return std::chrono::milliseconds(linkDelayMs.load()); }

bool WaitUntilDevicesIdle(std::chrono::milliseconds limit) {
    Idle& idle = IdleState();
    std::unique_lock<std::mutex> lock(idle.lock);
    return idle.changed.wait_for(lock, limit, [&] { return idle.pending <= 0; });
}

}  // namespace host
