/*
 * Reads the ListenAddress string from the parameters object of this process's service config.json
 * under the host root. Every missing piece gives an empty string: no service name, no file,
 * invalid JSON, a non-object or a non-string.
 */
#include "platform/listen_address.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/host/host_root.h"

namespace platform {

std::string ListenAddress() {
    std::string service = host::ServiceNameOfProcess();
    if (service.empty()) return {};
    std::ifstream in(host::HostRoot() / "services" / service / "config.json");
    if (!in) return {};
    // Parsed with exceptions off: invalid JSON gives a discarded value instead of throwing.
    auto config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded() || !config.is_object()) return {};
    auto parameters = config.find("parameters");
    if (parameters == config.end() || !parameters->is_object()) return {};
    auto address = parameters->find("ListenAddress");
    if (address == parameters->end() || !address->is_string()) return {};
    return address->get<std::string>();
}

}  // namespace platform
