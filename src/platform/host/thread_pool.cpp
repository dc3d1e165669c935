// The system thread pool over the standard library.
#include "platform/host/thread_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/host/call_entry.h"
#include "platform/last_error.h"
#include "platform/threads.h"

namespace host {
namespace {

// The system pool: every item runs at once on a spare worker, or on a new one
// when none is spare, so a long item never delays another. Workers are
// detached and never end.
struct WorkItem {
    LPTHREAD_START_ROUTINE function;
    PVOID context;
};

struct Pool {
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<WorkItem> items;
    unsigned spare = 0;    // workers not running an item
    unsigned running = 0;  // items running now
    bool held = false;
};

Pool& ThreadPool() {
    static Pool* pool = new Pool;  // never destroyed: workers outlive main
    return *pool;
}

void Worker() {
    Pool& pool = ThreadPool();
    std::unique_lock<std::mutex> guard(pool.lock);
    for (;;) {
        pool.work.wait(guard, [&] { return !pool.held && !pool.items.empty(); });
        WorkItem item = pool.items.front();
        pool.items.pop_front();
        --pool.spare;
        ++pool.running;
        guard.unlock();
        item.function(item.context);
        guard.lock();
        --pool.running;
        ++pool.spare;
        if (pool.running == 0 && pool.items.empty()) pool.idle.notify_all();
    }
}

// Called with the pool's lock held: enough workers for the queued items.
bool StaffPool(Pool& pool) {
    while (!pool.held && pool.spare < pool.items.size()) {
        try {
            std::thread(Worker).detach();
        } catch (const std::system_error&) {
            return false;
        }
        ++pool.spare;
    }
    pool.work.notify_all();
    return true;
}

}  // namespace

void HoldThreadPool(bool on) {
    Pool& pool = ThreadPool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.held = on;
    if (!on) StaffPool(pool);
}

bool WaitForThreadPoolIdle(DWORD milliseconds) {
    Pool& pool = ThreadPool();
    std::unique_lock<std::mutex> guard(pool.lock);
    return pool.idle.wait_for(guard, std::chrono::milliseconds(milliseconds),
                              [&] { return pool.running == 0 && (pool.items.empty() || pool.held); });
}

}  // namespace host

namespace platform {

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG flags) {
    if (auto fault =
            host::EnterCall(host::call::QueueUserWorkItem, static_cast<const void*>(context), host::AsHex(flags))) {
        SetLastError(*fault);
        return FALSE;
    }
    if (!function) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    host::Pool& pool = host::ThreadPool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.items.push_back({function, context});
    if (!host::StaffPool(pool)) {
        pool.items.pop_back();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform
