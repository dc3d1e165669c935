/*
 * Compares the last three characters of a hardware ID with the three before a '#' in an interface
 * path. Device paths use the first "#{", and service paths use the first '#' at or after index 22.
 * An ID shorter than three characters never matches.
 */
#include "ble/hardware_id_tail.h"

#include "platform/debug_output.h"
#include "platform/text.h"

namespace kestrane {

bool MatchesHardwareIdTail(const std::string& hardwareId, const std::string& interfacePath,
                           TailVariant variant) {
    if (hardwareId.size() < 3) return false;
    std::string tail = hardwareId.substr(hardwareId.size() - 3);
    std::size_t pos = variant == TailVariant::DevicePath ? interfacePath.find("#{", 0)
                                                         : interfacePath.find('#', 22);
    if (pos == std::string::npos || pos < 3) return false;
    std::string part = interfacePath.substr(pos - 3, 3);
    std::wstring line = L"Name: " + platform::Widen(tail) + L" Path: " + platform::Widen(part) + L"\n";
    platform::OutputDebugStringW(line.c_str());
    return tail == part;
}

}  // namespace kestrane
