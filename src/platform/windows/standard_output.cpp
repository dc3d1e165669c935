// Windows: standard output gets the UTF-8 bytes straight through WriteFile,
// with no C runtime buffer in between, so text of both widths stays in order.
#include "platform/standard_output.h"

#include <mutex>
#include <string>

#include "platform/text.h"
#include "platform/windows/types.h"

namespace platform {
namespace {
std::mutex outputLock;  // keeps each write whole
}

void WriteStandardOutput(std::string_view text) {
    std::lock_guard<std::mutex> guard(outputLock);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    // A service has no console: its output goes nowhere, as intended.
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        DWORD written = 0;
        if (!::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

void WriteStandardOutput(std::wstring_view text) { WriteStandardOutput(std::string_view(ToUtf8(text))); }

}  // namespace platform
