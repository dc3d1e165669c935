/*
 * Turns an HRESULT into text. It returns the system message with one trailing LF or CRLF removed.
 * Failing that, codes 0x80040201-0x8004FFFF give "IDispatch error #" with the low 16 bits of the
 * code minus 0x200 (0x80040205 gives #5), and anything else gives upper-case hex.
 */
#include "ble/error_text.h"

#include <cstdint>

#include "platform/messages.h"
#include "platform/text.h"

namespace kestrane {

std::wstring ErrorText(HRESULT code) {
    auto value = static_cast<std::uint32_t>(code);
    wchar_t buffer[512];
    DWORD length = platform::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                            value, LANG_USER_DEFAULT, buffer, 512, nullptr);
    if (length > 0) {
        std::wstring text(buffer, length);
        if (!text.empty() && text.back() == L'\n') {
            text.pop_back();
            if (!text.empty() && text.back() == L'\r') text.pop_back();
        }
        return text;
    }
    auto dispatch = static_cast<std::uint16_t>(value - 0x200u);
    if (value >= 0x80040200u && value <= 0x8004FFFFu && dispatch != 0)
        return L"IDispatch error #" + std::to_wstring(dispatch);
    std::wstring hex = platform::Hex(value);
    for (wchar_t& c : hex)
        if (c >= L'a' && c <= L'f') c = static_cast<wchar_t>(c - L'a' + L'A');
    return L"Unknown error 0x" + hex;
}

}  // namespace kestrane
