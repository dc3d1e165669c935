// The rule that ties a device to its interface paths: the last three
// characters of its hardware ID against the three before a marker in a path.
#pragma once

#include <string>

namespace kestrane {

enum class TailVariant {
    DevicePath,   // marker "#{" searched from position 0
    ServicePath,  // marker "#" searched from position 22
};

// Logs "Name: <tail> Path: <part>\n" when both pieces exist.
bool MatchesHardwareIdTail(const std::string& hardwareId, const std::string& interfacePath,
                           TailVariant variant);

}  // namespace kestrane
