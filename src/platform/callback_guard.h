// Every callback from the platform into the logic runs inside GuardCallback,
// so no exception unwinds into the platform's threads.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "platform/debug_output.h"
#include "platform/text.h"

namespace platform {

template <typename Body>
void GuardCallback(const wchar_t* callback, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        std::wstring line = std::wstring(L"\n") + callback + L": " + FromUtf8(e.what());
        OutputDebugStringW(line.c_str());
    } catch (...) {
        std::wstring line = std::wstring(L"\n") + callback + L": unknown exception";
        OutputDebugStringW(line.c_str());
    }
}

}  // namespace platform
