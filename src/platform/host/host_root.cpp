/*
 * Finds the host root from the environment and makes directories. Folders above the root are made
 * the usual way, while the root and those below it are made one at a time and set to 0700.
 */
#include "platform/host/host_root.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace host {

std::filesystem::path HostRoot() {
    // A set, non-empty variable wins; with HOME unset or empty the root falls under /tmp.
    if (const char* root = std::getenv("KESTRANE_HOST_ROOT"); root && *root) return root;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".kestrane-host";
}

void MakeDirectories(const std::filesystem::path& directory, std::error_code& error) {
    namespace fs = std::filesystem;
    error.clear();
    const fs::path root = fs::absolute(HostRoot(), error).lexically_normal();
    if (error) return;
    const fs::path target = fs::absolute(directory, error).lexically_normal();
    if (error) return;
    // Down to the root as anyone would; from the root on, one folder at a time.
    auto [end, rootEnd] = std::mismatch(target.begin(), target.end(), root.begin(), root.end());
    if (rootEnd != root.end()) {
        // A target outside the root gets an ordinary create_directories, with modes left to the
        // umask.
        fs::create_directories(target, error);
        return;
    }
    // The root's parents are made the usual way; only the root and what lies below it are
    // owner-only.
    fs::create_directories(root.parent_path(), error);
    if (error) return;
    fs::path at = root;
    auto make = [&](const fs::path& folder) {
        // chmod follows because mkdir's mode is cut by the umask; a folder that already exists
        // (EEXIST) keeps its mode.
        if (::mkdir(folder.c_str(), 0700) == 0) {
            ::chmod(folder.c_str(), 0700);
        } else if (errno != EEXIST) {
            error = std::error_code(errno, std::generic_category());
        }
    };
    make(at);
    for (auto part = end; part != target.end() && !error; ++part) {
        at /= *part;
        make(at);
    }
}

void OwnerOnly(const std::filesystem::path& file) { ::chmod(file.c_str(), 0600); }

std::string ServiceNameOfProcess() {
    const char* name = std::getenv("KESTRANE_SERVICE_NAME");
    return name ? name : "";
}

}  // namespace host
