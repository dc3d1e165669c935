// Debug output family: the debugger output stream.
//
// Contract: OutputDebugStringW writes the text exactly as given (nothing is
// added, not even a line end) as one write, from any thread, without blocking
// for long. On the host the text goes, as UTF-8, to <root>/debug.log for a
// service started by the service manager and to standard error otherwise.
// The host's file holds at most DebugLogLimit bytes: a write that would pass
// it first moves the file to debug.log.1 (replacing the one before) and starts
// a new one.
//
// PeerText(text) is how text that came from outside (a peer's bytes, a
// device's name) is put into a debug line: unchanged on Windows, where the
// debugger shows what it gets; on the host, whose output is a file read line
// by line, every control character (C0, DEL, C1) and the backslash are
// written as \xNN, so a peer cannot end a line or start one of its own.
#pragma once

#include <string>

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::OutputDebugStringW;
inline std::wstring PeerText(std::wstring text) { return text; }
}  // namespace platform
#else
#include <cstddef>

namespace platform {
void OutputDebugStringW(LPCWSTR text);
std::wstring PeerText(const std::wstring& text);
inline constexpr std::size_t DebugLogLimit = 16u << 20;
}  // namespace platform
#endif
