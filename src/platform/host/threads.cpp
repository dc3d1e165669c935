// Threads, the system thread pool, events and waits over the standard library.
#include "platform/threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/host/faults.h"
#include "platform/host/format.h"
#include "platform/host/handles.h"
#include "platform/host/service_manager.h"
#include "platform/last_error.h"

namespace host {
namespace {

// Events and threads: both are waited on the same way.
struct Waitable : HandleObject {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    bool manualReset = true;

    void Signal() {
        std::lock_guard<std::mutex> guard(lock);
        signalled = true;
        if (manualReset)
            changed.notify_all();
        else
            changed.notify_one();
    }

    DWORD Wait(DWORD milliseconds) {
        std::unique_lock<std::mutex> guard(lock);
        auto ready = [this] { return signalled; };
        if (milliseconds == INFINITE) {
            changed.wait(guard, ready);
        } else if (!changed.wait_for(guard, std::chrono::milliseconds(milliseconds), ready)) {
            return WAIT_TIMEOUT;
        }
        if (!manualReset) signalled = false;
        return WAIT_OBJECT_0;
    }
};

struct EventObject : Waitable {};
struct ThreadObject : Waitable {};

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

Pool& P() {
    static Pool* pool = new Pool;  // never destroyed: workers outlive main
    return *pool;
}

void Worker() {
    Pool& pool = P();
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
    Pool& pool = P();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.held = on;
    if (!on) StaffPool(pool);
}

bool WaitForThreadPoolIdle(DWORD milliseconds) {
    Pool& pool = P();
    std::unique_lock<std::mutex> guard(pool.lock);
    return pool.idle.wait_for(guard, std::chrono::milliseconds(milliseconds),
                              [&] { return pool.running == 0 && (pool.items.empty() || pool.held); });
}

}  // namespace host

namespace platform {

HANDLE CreateThread(SECURITY_ATTRIBUTES* threadAttributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, DWORD* threadId) {
    host::RecordCall("CreateThread", host::Args(static_cast<const void*>(threadAttributes), stackSize,
                                                static_cast<const void*>(parameter), creationFlags));
    if (auto fault = host::InjectedFault("CreateThread")) {
        SetLastError(*fault);
        return nullptr;
    }
    if (!start || creationFlags != 0) {  // suspended starts are not supported here
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    static std::atomic<DWORD> nextId{1000};
    auto thread = std::make_shared<host::ThreadObject>();
    try {
        std::thread([thread, start, parameter] {
            start(parameter);
            thread->Signal();
        }).detach();
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId) *threadId = nextId.fetch_add(4);
    return host::AddHandle(std::move(thread));
}

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG flags) {
    host::RecordCall("QueueUserWorkItem", host::Args(static_cast<const void*>(context), host::AsHex(flags)));
    if (auto fault = host::InjectedFault("QueueUserWorkItem")) {
        SetLastError(*fault);
        return FALSE;
    }
    if (!function) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    host::Pool& pool = host::P();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.items.push_back({function, context});
    if (!host::StaffPool(pool)) {
        pool.items.pop_back();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES* eventAttributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    host::RecordCall("CreateEventW", host::Args(static_cast<const void*>(eventAttributes), manualReset,
                                                initialState, name));
    if (auto fault = host::InjectedFault("CreateEventW")) {
        SetLastError(*fault);
        return nullptr;
    }
    if (name && *name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto event = std::make_shared<host::EventObject>();
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    SetLastError(ERROR_SUCCESS);
    return host::AddHandle(std::move(event));
}

BOOL SetEvent(HANDLE event) {
    host::RecordCall("SetEvent", host::Args(event));
    if (auto fault = host::InjectedFault("SetEvent")) {
        SetLastError(*fault);
        return FALSE;
    }
    auto object = host::FindHandleAs<host::EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Signal();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    host::RecordCall("ResetEvent", host::Args(event));
    if (auto fault = host::InjectedFault("ResetEvent")) {
        SetLastError(*fault);
        return FALSE;
    }
    auto object = host::FindHandleAs<host::EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(object->lock);
    object->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    host::RecordCall("WaitForSingleObject", host::Args(handle, milliseconds));
    if (auto fault = host::InjectedFault("WaitForSingleObject")) {
        SetLastError(*fault);
        return WAIT_FAILED;
    }
    auto object = host::FindHandleAs<host::Waitable>(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->Wait(milliseconds);
}

}  // namespace platform
