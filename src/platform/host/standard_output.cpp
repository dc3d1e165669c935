/*
 * Sends standard output either to descriptor 1 or, while capture is on, into an in-memory string
 * that tests read back. One mutex covers every write and the capture switch, so no write is split
 * between the two. Switching capture either way clears the captured text.
 */
#include "platform/standard_output.h"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/host/host_control.h"
#include "platform/host/posix_io.h"
#include "platform/text.h"

namespace host {
namespace {
std::atomic<bool> capturing{false};
std::mutex outputLock;  // keeps each write whole
std::string& Captured() {
    static auto* text = new std::string;  // never destroyed
    return *text;
}
}  // namespace

void CaptureStandardOutput(bool on) {
    std::lock_guard<std::mutex> guard(outputLock);
    capturing.store(on);
    Captured().clear();
}

std::string CapturedStandardOutput() {
    std::lock_guard<std::mutex> guard(outputLock);
    return Captured();
}

}  // namespace host

namespace platform {

void WriteStandardOutput(std::string_view text) {
    std::lock_guard<std::mutex> guard(host::outputLock);
    if (host::capturing.load()) {
        host::Captured().append(text);
        return;
    }
    host::WriteAll(1, text);
}

// Wide text is converted to UTF-8 first, then takes the same path.
void WriteStandardOutput(std::wstring_view text) { WriteStandardOutput(std::string_view(ToUtf8(text))); }

}  // namespace platform
