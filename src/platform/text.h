// Text conversions shared by every layer. No operating system is involved:
// narrowing keeps the low 8 bits of each wide character, widening gives each
// byte the character of the same value, and UTF-8 is what the host writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline std::string Narrow(std::wstring_view wide) {
    std::string out(wide.size(), '\0');
    for (std::size_t i = 0; i < wide.size(); ++i)
        out[i] = static_cast<char>(static_cast<std::uint32_t>(wide[i]) & 0xFFu);
    return out;
}

inline std::wstring Widen(std::string_view narrow) {
    std::wstring out(narrow.size(), L'\0');
    for (std::size_t i = 0; i < narrow.size(); ++i)
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(narrow[i]));
    return out;
}

// Text up to its first NUL (all of it if it has none).
template <typename Char>
std::basic_string_view<Char> UpToNul(std::basic_string_view<Char> text) {
    auto end = text.find(Char{0});
    return end == std::basic_string_view<Char>::npos ? text : text.substr(0, end);
}

std::string ToUtf8(std::wstring_view wide);
std::wstring FromUtf8(std::string_view utf8);

// "%08lx": eight lower-case hexadecimal digits.
std::wstring Hex8(std::uint32_t value);
// "%x": lower-case hexadecimal, no padding.
std::wstring Hex(std::uint32_t value);

}  // namespace platform
