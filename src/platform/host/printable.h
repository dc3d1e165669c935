// Text that came from a device or a peer, made safe to print on a terminal
// or to write into a line-based file: control characters (C0, DEL, C1, the
// line and paragraph separators), bytes that are not UTF-8, and the backslash
// itself become \xNN, one per byte, so such text can neither move the cursor,
// retitle or clear a terminal, nor end a line and start a forged one. Other
// UTF-8 passes unchanged. Header-only: the tools use it too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

inline std::string Printable(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](std::string_view bytes) {
        for (unsigned char b : bytes) {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 0xF];
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F || lead == '\\') escape(text.substr(i, 1));
            else out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // The length of a well-formed sequence starting here, 0 if none.
        std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                           : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size()) length = 0;
        char32_t point = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            point = (point << 6) | (next & 0x3F);
        }
        const bool overlong = (length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF));
        const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
        if (length == 0 || overlong || surrogate) {
            escape(text.substr(i, 1));
            ++i;
            continue;
        }
        const bool control = (point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029;
        if (control) escape(text.substr(i, length));
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace host
