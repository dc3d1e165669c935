#include "platform/host/host_root.h"

#include <cstdlib>
#include <string>

namespace host {

std::filesystem::path HostRoot() {
    if (const char* root = std::getenv("KESTRANE_HOST_ROOT"); root && *root) return root;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".kestrane-host";
}

std::string ServiceNameOfProcess() {
    const char* name = std::getenv("KESTRANE_SERVICE_NAME");
    return name ? name : "";
}

}  // namespace host
