/*
 * Runs one background thread that owns the sd-bus connection, reopens it after each failure, and
 * runs jobs that other threads hand it. Post and PostAfter add jobs to the shared State under its
 * mutex, then write the eventfd so the thread's poll returns. On each pass the thread takes the
 * due jobs and runs them with the current bus, which is null while disconnected. It then processes
 * bus traffic and sleeps in poll until the eventfd, the bus fd, the bus timeout, the nearest timer
 * or the next reconnect try.
 */
#include "platform/host/ble/bluez/bus_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/host/ble/bluez/sd_bus_owners.h"

namespace host::bluez {

using Clock = std::chrono::steady_clock;
using Job = std::function<void(sd_bus*)>;

// Guarded by `lock`: the queue of jobs and the timers. Everything else is the
// loop thread's alone.
struct BusLoop::State {
    Hooks hooks;
    int wake = -1;  // eventfd: a job was posted
    std::mutex lock;
    std::deque<Job> jobs;
    std::multimap<Clock::time_point, Job> timers;
    std::thread::id thread;
};

namespace {

// Adds 1 to the eventfd counter. The result is ignored, because any nonzero count already makes
// poll report POLLIN.
void Wake(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One read of an eventfd returns and clears the whole counter, so it clears any number of pending
// wakes at once.
void Drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

// The jobs due now, in order: posted ones first, then expired timers.
std::deque<Job> TakeDue(BusLoop::State& s, Clock::time_point now, int& waitMs) {
    std::lock_guard<std::mutex> guard(s.lock);
    std::deque<Job> due;
    // The swap takes every posted job at once and leaves the queue empty, so jobs posted by
    // running jobs wait for the next pass.
    due.swap(s.jobs);
    // The multimap is ordered by due time, so expired timers come out earliest first, and equal
    // times keep their insertion order.
    while (!s.timers.empty() && s.timers.begin()->first <= now) {
        due.push_back(std::move(s.timers.begin()->second));
        s.timers.erase(s.timers.begin());
    }
    waitMs = -1;
    if (!s.timers.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.timers.begin()->first - now).count();
        // The wait is rounded up so poll does not wake just before the timer is due: 2.7 ms left
        // casts to 2, plus 1 gives 3. A past time clamps to 0.
        waitMs = static_cast<int>(std::max<long long>(left + 1, 0));
    }
    return due;
}

// For poll, -1 means wait forever, so a negative side yields the other: MinWait(-1, 40) is 40 and
// MinWait(10, 40) is 10.
int MinWait(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

// Takes its own shared_ptr to State, so the queue and eventfd stay alive for the thread whatever
// happens to the BusLoop. The loop never returns.
void Run(std::shared_ptr<BusLoop::State> s) {
    Bus bus;
    auto nextTry = Clock::now();
    for (;;) {
        // nextTry starts at now, so the first pass opens the bus at once. After a failure, it
        // waits `retry` before trying again.
        if (!bus && Clock::now() >= nextTry) {
            int r = s->hooks.open(bus.out());
            if (r < 0) {
                bus.reset();
                nextTry = Clock::now() + s->hooks.retry;
                if (s->hooks.lost) s->hooks.lost(std::string("no bus: ") + std::strerror(-r));
            } else if (s->hooks.connected) {
                // connected runs before this pass's jobs, so those jobs see a bus that has already
                // been set up.
                s->hooks.connected(bus.get());
            }
        }
        int waitMs = -1;
        // Jobs run outside the lock, so a job may call Post or PostAfter without deadlocking.
        for (auto& job : TakeDue(*s, Clock::now(), waitMs)) job(bus.get());
        if (bus) {
            int r = 0;
            // sd_bus_process returns a positive value while it did work, so this drains every
            // pending message before sleeping.
            while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
            }
            if (r < 0) {
                bus.reset();
                nextTry = Clock::now() + s->hooks.retry;
                if (s->hooks.lost) s->hooks.lost(std::string("bus connection lost: ") + std::strerror(-r));
                // Skips poll on a dead fd. The next pass waits in poll until nextTry.
                continue;
            }
        }
        pollfd fds[2] = {{s->wake, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (bus) {
            fds[1].fd = sd_bus_get_fd(bus.get());
            fds[1].events = static_cast<short>(sd_bus_get_events(bus.get()));
            count = 2;
            std::uint64_t until = 0;
            // The sd-bus timeout is absolute CLOCK_MONOTONIC microseconds, or UINT64_MAX for none.
            // It is rounded up to ms: 1500 µs left gives 2 ms.
            if (sd_bus_get_timeout(bus.get(), &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1000000 + std::uint64_t(now.tv_nsec) / 1000;
                waitMs = MinWait(waitMs, until > nowUs ? static_cast<int>((until - nowUs + 999) / 1000) : 0);
            }
        } else {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTry - Clock::now()).count();
            waitMs = MinWait(waitMs, static_cast<int>(std::max<long long>(left, 0)));
        }
        // A poll error or EINTR simply starts the next pass.
        int r = ::poll(fds, count, waitMs);
        if (r > 0 && (fds[0].revents & POLLIN)) Drain(s->wake);
    }
}

}  // namespace

std::shared_ptr<BusLoop> BusLoop::Start(Hooks hooks) {
    auto loop = std::make_shared<BusLoop>();
    loop->state_ = std::make_shared<State>();
    loop->state_->hooks = std::move(hooks);
    loop->state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread t(Run, loop->state_);
    {
        std::lock_guard<std::mutex> guard(loop->state_->lock);
        // The id is stored under the lock because the new thread may already be running and
        // OnLoopThread reads it under the same lock.
        loop->state_->thread = t.get_id();
    }
    t.detach();  // the loop serves as long as the process runs
    return loop;
}

void BusLoop::Post(Job job) {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->jobs.push_back(std::move(job));
    }
    // Wakes the loop after the lock is released, so the loop thread can take the job at once.
    Wake(state_->wake);
}

void BusLoop::PostAfter(std::chrono::milliseconds delay, Job job) {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // The due time is fixed when the job is posted, on the steady clock. Expired timers run
        // after that pass's posted jobs.
        state_->timers.emplace(Clock::now() + delay, std::move(job));
    }
    Wake(state_->wake);
}

bool BusLoop::OnLoopThread() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->thread == std::this_thread::get_id();
}

}  // namespace host::bluez
