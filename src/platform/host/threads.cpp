// Threads, events and waits over the standard library.
#include "platform/threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/host/handles.h"
#include "platform/last_error.h"

namespace host {
namespace {

// Events and threads: both are waited on the same way.
struct Waitable : HandleObject {
    // Guards `signalled`; ResetEvent also takes it.
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    // Defaults to true, so a thread object, which never changes it, stays signalled once its
    // function returns and every waiter sees it.
    bool manualReset = true;

    // A manual-reset object wakes every waiter. An auto-reset object wakes one, since only one
    // waiter can consume the signal.
    void Signal() {
        std::lock_guard<std::mutex> guard(lock);
        signalled = true;
        if (manualReset)
            changed.notify_all();
        else
            changed.notify_one();
    }

    // Returns at once when already signalled, so a timeout of 0 is a poll. The predicate absorbs
    // spurious wake-ups.
    DWORD Wait(DWORD milliseconds) {
        std::unique_lock<std::mutex> guard(lock);
        auto ready = [this] { return signalled; };
        if (milliseconds == INFINITE) {
            changed.wait(guard, ready);
        } else if (!changed.wait_for(guard, std::chrono::milliseconds(milliseconds), ready)) {
            return WAIT_TIMEOUT;
        }
        // An auto-reset object is cleared on success, so each Signal lets exactly one waiter
        // through.
        if (!manualReset) signalled = false;
        return WAIT_OBJECT_0;
    }
};

struct EventObject : Waitable {};
struct ThreadObject : Waitable {};

}  // namespace

}  // namespace host

namespace platform {

// The attributes and stack size only go to EnterCall. A fault from EnterCall fails the call with
// that code.
HANDLE CreateThread(SECURITY_ATTRIBUTES* threadAttributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, DWORD* threadId) {
    if (auto fault = host::EnterCall(host::call::CreateThread, static_cast<const void*>(threadAttributes), stackSize,
                                     static_cast<const void*>(parameter), creationFlags)) {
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
        // The lambda holds its own shared_ptr, so the object lives until the thread finishes even
        // if the handle goes first.
        std::thread([thread, start, parameter] {
            start(parameter);
            thread->Signal();
        }).detach();
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Ids are counters, not system ids: 1000, 1004, 1008 and so on. They are taken only after the
    // thread starts, so a failed start uses none.
    if (threadId) *threadId = nextId.fetch_add(4);
    return host::AddHandle(std::move(thread));
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES* eventAttributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (auto fault = host::EnterCall(host::call::CreateEventW, static_cast<const void*>(eventAttributes), manualReset,
                                     initialState, name)) {
        SetLastError(*fault);
        return nullptr;
    }
    // A named event is refused, while an empty name counts as unnamed.
    if (name && *name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto event = std::make_shared<host::EventObject>();
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    // The last error is cleared so a caller testing it after success sees 0.
    SetLastError(ERROR_SUCCESS);
    return host::AddHandle(std::move(event));
}

BOOL SetEvent(HANDLE event) {
    if (auto fault = host::EnterCall(host::call::SetEvent, event)) {
        SetLastError(*fault);
        return FALSE;
    }
    // The lookup asks for EventObject, so a thread handle fails here with ERROR_INVALID_HANDLE.
    // WaitForSingleObject accepts both kinds.
    auto object = host::FindHandleAs<host::EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Signal();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    if (auto fault = host::EnterCall(host::call::ResetEvent, event)) {
        SetLastError(*fault);
        return FALSE;
    }
    auto object = host::FindHandleAs<host::EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The lock keeps the reset from interleaving with a Signal or a Wait.
    std::lock_guard<std::mutex> guard(object->lock);
    object->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (auto fault = host::EnterCall(host::call::WaitForSingleObject, handle, milliseconds)) {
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
