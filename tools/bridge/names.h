// Device and stream names as parts of OSC addresses and MQTT topics.
#pragma once

#include <cstdint>
#include <string>

namespace kestrane::bridge {

// A device name from the service made safe as one address part or topic
// level: characters other than letters, digits, '-', '_' and '.' become
// '_'; at most 64 bytes. `changed` says whether anything had to change.
std::string SafeSegment(const std::string& name, bool* changed = nullptr);

// Whether `text` may stand as one part of an OSC address and one MQTT topic
// level unchanged (what a site name or prefix from the settings must be).
bool ValidSegment(const std::string& text);

// pose6d, point2d, button, gesture, or 0xHHHH for any other characteristic.
std::string StreamName(std::uint16_t characteristic);

// Fills {name}, {stream}, {address}, {index} and {site} in `pattern`.
struct Fields {
    std::string name, stream, address, index, site;
};
std::string Expand(const std::string& pattern, const Fields& f);

}  // namespace kestrane::bridge
