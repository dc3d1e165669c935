#include "platform/host/host_root.h"

#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/text.h"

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

namespace platform {

std::filesystem::path NativePath(const std::wstring& windowsPath) {
    std::string path = ToUtf8(windowsPath);
    for (char& c : path)
        if (c == '\\') c = '/';
    bool driveC = path.size() >= 2 && (path[0] == 'C' || path[0] == 'c') && path[1] == ':';
    if (!driveC) return path;
    // "C:x" is relative to drive C:'s current directory, which is its root here.
    std::string rest = path.substr(2);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return host::HostRoot() / "drive_c" / rest;
}

}  // namespace platform
