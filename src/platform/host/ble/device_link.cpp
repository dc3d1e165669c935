#include "platform/host/ble/device_link.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host/host_control.h"

namespace host {
namespace {

std::atomic<long long> linkDelayMs{15};

// Arrivals posted on any link and not yet run, for WaitUntilDevicesIdle. The
// count is kept without a lock: only a waiter makes a settle take the lock.
struct Idle {
    std::atomic<long> pending{0};
    std::atomic<int> waiters{0};
    std::mutex lock;
    std::condition_variable changed;
};
Idle& IdleState() {
    static auto* idle = new Idle;  // never destroyed: link threads outlive main
    return *idle;
}

void Settle(long count) {
    Idle& idle = IdleState();
    if (idle.pending.fetch_sub(count) - count > 0 || idle.waiters.load() == 0) return;
    std::lock_guard<std::mutex> guard(idle.lock);
    idle.changed.notify_all();
}

constexpr std::size_t ReusedBytes = 64 * 1024;

struct Slot {  // plain data: the slot store is never written before use
    std::chrono::steady_clock::time_point due;
    std::size_t offset;  // in the byte store
    std::size_t size;
    USHORT characteristic;
    USHORT valueHandle;
};

}  // namespace

// Two rings made on the first post: the slots, and the bytes they point
// into (a value never wraps: one that does not fit before the end starts
// again at the front). `lock` guards everything but the slot being
// delivered: the link thread delivers from the store itself and frees the
// slot afterwards, so nothing is reused meanwhile.
struct DeviceLink::State {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable room;  // a stream waits here for values in flight to fall
    std::size_t roomBelow = 0;     // what that stream waits for; 0: nobody waits
    std::unique_ptr<Slot[]> slots;
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t first = 0;  // oldest slot in use
    std::size_t used = 0;
    std::size_t writeAt = 0;  // where the next value's bytes go
    std::size_t reached = 0;  // the furthest writeAt has been
    bool stopping = false;
    bool started = false;
    bool waiting = false;  // the link thread waits for a post: only then is it woken
    std::thread::id thread;
    std::optional<std::chrono::milliseconds> delay;
    std::weak_ptr<VirtualDevice> device;
    LinkReceiver receive = nullptr;
    std::atomic<std::uint64_t> dropped{0};

    // Where `size` bytes can go now, or false when they do not fit. Past the
    // first ReusedBytes, back to the front once the front has room for as much
    // as is in flight: a steady stream keeps reusing the same few pages
    // instead of touching the whole store.
    bool Place(std::size_t size, std::size_t& at) const {
        if (used == 0) {
            at = 0;
            return size <= ByteCapacity;
        }
        const std::size_t readAt = slots[first].offset;
        if (writeAt >= readAt) {
            if (writeAt + size > ReusedBytes && readAt >= writeAt - readAt + size && size < readAt) {
                at = 0;
                return true;
            }
            if (writeAt + size <= ByteCapacity) {
                at = writeAt;
                return true;
            }
            at = 0;
            return size < readAt;
        }
        at = writeAt;
        return writeAt + size < readAt;
    }
};

DeviceLink::DeviceLink() : state_(std::make_shared<State>()) {}

DeviceLink::~DeviceLink() {
    long dropped = 0;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->stopping = true;
        dropped = static_cast<long>(state_->used);
    }
    state_->wake.notify_all();
    state_->room.notify_all();
    if (dropped) Settle(dropped);
}

namespace {

void RunLink(std::shared_ptr<DeviceLink::State> state) {
    std::unique_lock<std::mutex> lock(state->lock);
    state->thread = std::this_thread::get_id();
    auto now = std::chrono::steady_clock::now();
    while (!state->stopping) {
        if (state->used == 0) {
            state->waiting = true;
            state->wake.wait(lock);
            state->waiting = false;
            continue;
        }
        if (now < state->slots[state->first].due) now = std::chrono::steady_clock::now();
        if (now < state->slots[state->first].due) {
            // Later posts are due later still: nothing needs to wake this early.
            state->wake.wait_until(lock, state->slots[state->first].due);
            continue;
        }
        // Every slot that has fallen due goes out in one turn: the poster only
        // ever writes free slots, so these are read without the lock and freed
        // together afterwards.
        std::size_t due = 1;
        while (due < state->used && state->slots[(state->first + due) % DeviceLink::Capacity].due <= now) ++due;
        const std::size_t first = state->first;
        lock.unlock();
        if (auto device = state->device.lock()) {
            for (std::size_t k = 0; k < due; ++k) {
                const Slot& slot = state->slots[(first + k) % DeviceLink::Capacity];
                try {
                    state->receive(device, slot.characteristic, slot.valueHandle, state->bytes.get() + slot.offset,
                                   slot.size);
                } catch (...) {
                    // a device's link never dies of what a receiver did
                }
            }
        }
        lock.lock();
        if (state->stopping) break;  // the destructor settled what was in flight
        state->first = (state->first + due) % DeviceLink::Capacity;
        state->used -= due;
        if (state->roomBelow != 0 && state->used < state->roomBelow) {
            state->roomBelow = 0;
            state->room.notify_all();
        }
        lock.unlock();
        Settle(static_cast<long>(due));
        lock.lock();
    }
}

}  // namespace

bool DeviceLink::Post(const std::shared_ptr<VirtualDevice>& device, LinkReceiver receive, USHORT characteristic,
                      USHORT valueHandle, const std::uint8_t* value, std::size_t size) {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->slots) {
        state_->device = device;
        state_->receive = receive;
        state_->slots.reset(new Slot[Capacity]);
        state_->bytes.reset(new std::uint8_t[ByteCapacity]);
    }
    std::size_t at = 0;
    if (state_->used == Capacity || !state_->Place(size, at)) {
        state_->dropped.fetch_add(1);
        return false;
    }
    IdleState().pending.fetch_add(1);
    Slot& slot = state_->slots[(state_->first + state_->used) % Capacity];
    slot.due = std::chrono::steady_clock::now() + state_->delay.value_or(LinkDelay());
    slot.offset = at;
    slot.size = size;
    slot.characteristic = characteristic;
    slot.valueHandle = valueHandle;
    if (size) std::memcpy(state_->bytes.get() + at, value, size);
    state_->writeAt = at + size;
    state_->reached = std::max(state_->reached, state_->writeAt);
    ++state_->used;
    if (state_->waiting) state_->wake.notify_all();
    if (!state_->started) {
        state_->started = true;
        std::thread(RunLink, state_).detach();
    }
    return true;
}

bool DeviceLink::OnLinkThread() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->started && state_->thread == std::this_thread::get_id();
}

std::uint64_t DeviceLink::Dropped() const { return state_->dropped.load(); }

std::size_t DeviceLink::InFlight() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->used;
}

std::size_t DeviceLink::BytesReached() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->reached;
}

bool DeviceLink::WaitForRoom(std::size_t below, std::chrono::steady_clock::time_point until) const {
    std::unique_lock<std::mutex> lock(state_->lock);
    while (state_->used >= below && !state_->stopping) {
        if (state_->roomBelow == 0 || below < state_->roomBelow) state_->roomBelow = below;
        if (state_->room.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    return state_->used < below;
}

void DeviceLink::SetDelay(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->delay = delay;
}

void SetLinkDelay(std::chrono::milliseconds delay) { linkDelayMs.store(delay.count()); }
std::chrono::milliseconds LinkDelay() { return std::chrono::milliseconds(linkDelayMs.load()); }

bool WaitUntilDevicesIdle(std::chrono::milliseconds limit) {
    Idle& idle = IdleState();
    idle.waiters.fetch_add(1);
    bool settled = false;
    {
        std::unique_lock<std::mutex> lock(idle.lock);
        settled = idle.changed.wait_for(lock, limit, [&] { return idle.pending.load() <= 0; });
    }
    idle.waiters.fetch_sub(1);
    return settled;
}

}  // namespace host
