// Device-file text for tests.
#pragma once

#include <string>
#include <vector>

namespace kestrane::testing {

// One standard-layout device; `extra` is spliced into its object.
inline std::string StandardDevice(const std::string& name, const std::string& address,
                                  const std::string& extra = "") {
    std::string out = "{\"address\":\"" + address + "\",\"layout\":\"standard\"";
    if (!name.empty()) out += ",\"name\":\"" + name + "\"";
    if (!extra.empty()) out += "," + extra;
    return out + "}";
}

inline std::string DeviceFile(const std::vector<std::string>& devices) {
    std::string out = "{\"devices\":[";
    for (std::size_t i = 0; i < devices.size(); ++i) out += (i ? "," : "") + devices[i];
    return out + "]}";
}

}  // namespace kestrane::testing
