/*
 * Converts wide text to and from UTF-8 and writes 32-bit values as lower-case hexadecimal. ToUtf8
 * encodes each wide character on its own. FromUtf8 decodes byte by byte and puts one U+FFFD in
 * place of each malformed sequence. Hex is Hex8 with its leading zeros trimmed.
 */
#include "platform/text.h"

namespace platform {

std::string ToUtf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (wchar_t wc : wide) {
        auto c = static_cast<std::uint32_t>(wc);
        // With a 2-byte wchar_t, no surrogate pair is joined: each half becomes U+FFFD, written as
        // EF BF BD.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        if (c > 0x10FFFF) c = 0xFFFD;
        // Example: U+00E9 is below 0x800, so it takes two bytes: 0xC0|(0xE9>>6) = 0xC3, then
        // 0x80|(0xE9&0x3F) = 0xA9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring FromUtf8(std::string_view utf8) {
    std::wstring out;
    // Each pass consumes at least one byte, so there are never more characters than bytes.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        auto b = static_cast<unsigned char>(utf8[i]);
        std::uint32_t c = 0xFFFD;
        std::size_t extra = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        }
        ++i;
        // A continuation byte, or 0xF8 and above, as lead leaves extra at 0, so that byte alone
        // becomes U+FFFD.
        bool ok = b < 0x80 || extra > 0;
        for (std::size_t k = 0; ok && k < extra; ++k, ++i) {
            // On a break, i stays on the offending byte, so the next pass reads it again as a new
            // lead.
            if (i >= utf8.size() || (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
        }
        out += static_cast<wchar_t>(ok ? c : 0xFFFD);
    }
    return out;
}

std::wstring Hex8(std::uint32_t value) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring out(8, L'0');
    // Fills from the last digit back, four bits at a time: 0x1A gives 0000001a.
    for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return out;
}

std::wstring Hex(std::uint32_t value) {
    std::wstring padded = Hex8(value);
    auto first = padded.find_first_not_of(L'0');
    // Zero has no non-zero digit, so npos yields "0".
    return first == std::wstring::npos ? L"0" : padded.substr(first);
}

}  // namespace platform
