// Names compared without regard to letter case, as Windows compares paths,
// service names and device addresses.
#pragma once

#include <cstddef>
#include <cwctype>
#include <string>
#include <string_view>

namespace host {

inline bool SameIgnoringCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    return true;
}

// ASCII letters in lower case; other bytes (UTF-8 included) as they are.
inline std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace host
