// NativePath on the host: drive C: is <root>/drive_c.
#include "platform/files.h"
#include "platform/host/host_root.h"
#include "platform/text.h"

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
