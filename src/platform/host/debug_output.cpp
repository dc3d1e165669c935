#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/host/host_control.h"
#include "platform/host/host_root.h"
#include "platform/host/journal.h"
#include "platform/host/posix_io.h"
#include "platform/text.h"

namespace host {
namespace {
std::atomic<bool> capturing{false};
std::mutex captureLock;
std::string& Captured() {
    static std::string* text = new std::string;  // never destroyed
    return *text;
}
}  // namespace

void CaptureDebugOutput(bool on) {
    std::lock_guard<std::mutex> guard(captureLock);
    capturing.store(on);
    Captured().clear();
}

std::string CapturedDebugOutput() {
    std::lock_guard<std::mutex> guard(captureLock);
    return Captured();
}

void ClearCapturedDebugOutput() {
    std::lock_guard<std::mutex> guard(captureLock);
    Captured().clear();
}

}  // namespace host

namespace platform {

void OutputDebugStringW(LPCWSTR text) {
    std::string utf8 = ToUtf8(text ? std::wstring_view(text) : std::wstring_view());
    if (host::capturing.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> guard(host::captureLock);
        if (host::capturing.load()) {
            host::Captured() += utf8;
            return;
        }
    }
    // Under systemd the journal keeps it, at debug priority.
    if (host::StandardErrorIsJournal()) return host::JournalLines(7, utf8);
    if (!host::ServiceNameOfProcess().empty()) {
        auto path = host::HostRoot() / "debug.log";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            host::WriteAll(fd, utf8);  // O_APPEND: one write per call stays whole
            ::close(fd);
            return;
        }
    }
    host::WriteAll(2, utf8);
}

}  // namespace platform
