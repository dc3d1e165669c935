/*
 * Turns device names into single OSC address parts or MQTT topic levels, names streams, and fills
 * address templates. SafeSegment rewrites disallowed bytes and caps the length, ValidSegment
 * reuses it to check text from the settings, and Expand substitutes the known {keys} in a pattern.
 */
#include "names.h"

#include <cstdio>

namespace kestrane::bridge {

namespace {
bool Plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}
constexpr std::size_t MaxSegment = 64;
}  // namespace

std::string SafeSegment(const std::string& name, bool* changed) {
    std::string out;
    // Truncation alone already counts as a change, so a 70-byte name of plain characters still
    // reports `changed`.
    bool different = name.size() > MaxSegment;
    for (unsigned char c : name.substr(0, MaxSegment)) {
        out.push_back(Plain(c) ? static_cast<char>(c) : '_');
        if (!Plain(c)) different = true;
    }
    // "." and ".." read as paths to some receivers.
    if (out.empty() || out.find_first_not_of('.') == std::string::npos) {
        out = "_" + out;
        different = true;
    }
    if (changed) *changed = different;
    return out;
}

bool ValidSegment(const std::string& text) {
    bool changed = false;
    // Text is valid exactly when SafeSegment would return it as it is, so empty text and "." are
    // not valid.
    SafeSegment(text, &changed);
    return !changed;
}

std::string StreamName(std::uint16_t characteristic) {
    switch (characteristic) {
        case 0x0205: return "pose6d";
        case 0x0206: return "point2d";
        case 0x0207: return "button";
        case 0x0208: return "gesture";
    }
    // Eight bytes hold "0x", four hex digits and the terminator; 0x1234 gives "0x1234".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", characteristic);
    return text;
}

std::string Expand(const std::string& pattern, const Fields& f) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '{') {
            auto close = pattern.find('}', i);
            if (close != std::string::npos) {
                std::string key = pattern.substr(i + 1, close - i - 1);
                // An unknown key leaves `value` null, so the '{' is copied literally and scanning
                // resumes right after it: "{foo}" stays as written, as does a '{' with no closing
                // '}'.
                const std::string* value = key == "name"      ? &f.name
                                           : key == "stream"  ? &f.stream
                                           : key == "address" ? &f.address
                                           : key == "index"   ? &f.index
                                           : key == "site"    ? &f.site
                                                              : nullptr;
                if (value) {
                    out += *value;
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(pattern[i++]);
    }
    return out;
}

}  // namespace kestrane::bridge
