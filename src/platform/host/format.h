// Argument text for the record of platform calls.
#pragma once

#include <cstdio>
#include <string>
#include <type_traits>

#include "platform/host/hex.h"
#include "platform/text.h"
#include "platform/types.h"

namespace host {

// Wrapping a number makes Args print it as hex instead of through the integral overload's decimal.
struct HexNumber {
    unsigned long long value;
};
inline HexNumber AsHex(unsigned long long value) { return {value}; }

inline std::string ArgText(HexNumber h) {
    char buf[32];
    // 32 characters hold "0x", sixteen digits and the terminator.
    std::snprintf(buf, sizeof buf, "0x%llx", h.value);
    return buf;
}
// Bytes as hex text, formatted only when the call is recorded.
struct HexArg {
    const char* data;
    int length;
};
inline std::string ArgText(HexArg bytes) {
    // A null pointer or a length of zero or less gives empty text.
    if (!bytes.data || bytes.length <= 0) return {};
    return HexText(reinterpret_cast<const std::uint8_t*>(bytes.data), static_cast<std::size_t>(bytes.length));
}

inline std::string ArgText(const wchar_t* text) {
    return text ? platform::ToUtf8(text) : "null";
}
inline std::string ArgText(const std::wstring& text) { return platform::ToUtf8(text); }
inline std::string ArgText(const std::string& text) { return text; }
inline std::string ArgText(const char* text) { return text ? text : "null"; }
// Printed in the braced registry form, with Data4's first two bytes split from the last six.
inline std::string ArgText(const GUID* g) {
    if (!g) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g->Data1,
                  g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3],
                  g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
    return buf;
}
// Pointers are printed as their address in hex, with null as "null".
inline std::string ArgText(const void* p) {
    if (!p) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return buf;
}
// Integral types, bool included ("0"/"1"), print in decimal; enums, scoped ones too, go through
// long long and print as numbers.
template <typename T, typename = std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>>
std::string ArgText(T value) {
    if constexpr (std::is_enum_v<T>)
        return std::to_string(static_cast<long long>(value));
    else
        return std::to_string(value);
}

inline std::string Args() { return {}; }
// Joins the texts with ", "; Args() with no arguments gives an empty string.
template <typename First, typename... Rest>
std::string Args(const First& first, const Rest&... rest) {
    std::string out = ArgText(first);
    ((out += ", ", out += ArgText(rest)), ...);
    return out;
}

}  // namespace host
