/*
 * Sends debug text to one place: the in-memory capture while capturing is on, else the systemd
 * journal when standard error is the journal, else debug.log under the host root for a service
 * process, else standard error. The capture flag and buffer are shared under captureLock, and
 * fileLock serializes the size check and rotation of debug.log. PeerText escapes characters before
 * text from elsewhere is written out.
 */
#include "platform/debug_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cwchar>
#include <mutex>
#include <string>

#include "platform/host/host_control.h"
#include "platform/host/host_root.h"
#include "platform/host/journal.h"
#include "platform/host/posix_io.h"
#include "platform/text.h"

namespace host {
namespace {
// Read without the lock as a quick test, then read again under captureLock before use.
std::atomic<bool> capturing{false};
// Zero passed to SetDebugLogLimit restores this default.
std::atomic<std::size_t> logLimit{platform::DebugLogLimit};
std::mutex fileLock;  // one rotation at a time
std::mutex captureLock;
std::string& Captured() {
    // Never freed, so output made during static destruction still has a buffer.
    static std::string* text = new std::string;  // never destroyed
    return *text;
}
}  // namespace

// Turning capture on or off both discard what was captured before.
void CaptureDebugOutput(bool on) {
    std::lock_guard<std::mutex> guard(captureLock);
    capturing.store(on);
    Captured().clear();
}

std::string CapturedDebugOutput() {
    std::lock_guard<std::mutex> guard(captureLock);
    return Captured();
}

void SetDebugLogLimit(std::size_t bytes) { logLimit.store(bytes ? bytes : platform::DebugLogLimit); }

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
        // Checked again because CaptureDebugOutput(false) may have run between the first test and
        // the lock.
        if (host::capturing.load()) {
            host::Captured() += utf8;
            return;
        }
    }
    // Under systemd the journal keeps it, at debug priority.
    if (host::StandardErrorIsJournal()) return host::JournalLines(7, utf8);
    if (!host::ServiceNameOfProcess().empty()) {
        auto path = host::HostRoot() / "debug.log";
        std::lock_guard<std::mutex> guard(host::fileLock);
        host::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.valid()) {
            struct stat now {};
            // Rotates only a non-empty file that this text would push past the limit: with a limit
            // of 1000, a 900-byte file and 200 bytes of text give 1100, so it rotates. Text larger
            // than the limit still goes whole into an empty file.
            if (::fstat(fd.get(), &now) == 0 && now.st_size > 0 &&
                static_cast<std::size_t>(now.st_size) + utf8.size() > host::logLimit.load()) {
                // The previous file is kept, one only: a flood costs twice the
                // limit at most.
                auto previous = path;
                previous += ".1";
                // The rename replaces any earlier debug.log.1. If it fails, writing goes on to the
                // old file.
                if (::rename(path.c_str(), previous.c_str()) == 0)
                    fd = host::UniqueFd(
                        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
            }
        }
        if (fd.valid()) {
            ::fchmod(fd.get(), 0600);  // the owner's alone, whatever the umask or an older file said
            host::WriteAll(fd.get(), utf8);  // O_APPEND: one write per call stays whole
            return;
        }
    }
    // Reached outside a service, or when debug.log cannot be opened.
    host::WriteAll(2, utf8);
}

std::wstring PeerText(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        // C0 controls, DEL, C1 controls and the line and paragraph separators count as control
        // characters.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
        if (!control && c != L'\\') {
            out.push_back(c);
            continue;
        }
        wchar_t escaped[8];
        // A backslash and each control character become \x and hex digits, so a newline gives \x0A
        // and a backslash \x5C. The widest, \x2029, is six characters plus the terminator, which
        // fits in 8.
        std::swprintf(escaped, 8, L"\\x%02X", static_cast<unsigned>(c) & 0xFFFF);
        out += escaped;
    }
    return out;
}

}  // namespace platform
