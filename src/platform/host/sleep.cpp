#include <atomic>
#include <chrono>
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

std::vector<DWORD> RecordedSleeps() {
    std::lock_guard<std::mutex> guard(sleepLock);
    return Sleeps();
}

}  // namespace host

namespace platform {

void Sleep(DWORD milliseconds) {
    if (host::instant.load()) {
        std::lock_guard<std::mutex> guard(host::sleepLock);
        host::Sleeps().push_back(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
