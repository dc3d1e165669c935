/*
 * Platform Sleep with a test switch. Normally it blocks the thread for the given milliseconds.
 * With SetInstantSleeps(true) it returns at once, logs each request and passes it to an optional
 * hook. Switching the mode clears the log, so RecordedSleeps holds only the sleeps since the last
 * switch.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host/faults.h"
#include "platform/host/host_control.h"
#include "platform/threads.h"

namespace host {
namespace {
std::atomic<bool> instant{false};
std::mutex sleepLock;
std::function<void(DWORD)>& Hook() {
    static auto* hook = new std::function<void(DWORD)>;  // never destroyed
    return *hook;
}
std::vector<DWORD>& Sleeps() {
    static auto* sleeps = new std::vector<DWORD>;  // never destroyed
    return *sleeps;
}
}  // namespace

void SetInstantSleeps(bool on) {
    std::lock_guard<std::mutex> guard(sleepLock);
    instant.store(on);
    Sleeps().clear();
}

void SetSleepHook(std::function<void(DWORD)> hook) {
    std::lock_guard<std::mutex> guard(sleepLock);
    Hook() = std::move(hook);
}

std::vector<DWORD> RecordedSleeps() {
    std::lock_guard<std::mutex> guard(sleepLock);
    return Sleeps();
}

}  // namespace host

namespace platform {

void Sleep(DWORD milliseconds) {
    if (host::instant.load()) {
        // The hook is copied under the lock and run outside it, so a hook may call Sleep or
        // SetSleepHook itself without deadlocking on sleepLock.
        std::function<void(DWORD)> hook;
        {
            std::lock_guard<std::mutex> guard(host::sleepLock);
            host::Sleeps().push_back(milliseconds);
            hook = host::Hook();
        }
        if (hook) hook(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
