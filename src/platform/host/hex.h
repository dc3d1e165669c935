// Hexadecimal text of bytes, as the device file and the device simulator
// write it: two digits a byte, no separators, lower case when written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// The bytes of `text`; nullopt when it is not pairs of hexadecimal digits.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text);

std::string HexText(const std::uint8_t* data, std::size_t size);
inline std::string HexText(const std::vector<std::uint8_t>& bytes) { return HexText(bytes.data(), bytes.size()); }

}  // namespace host
