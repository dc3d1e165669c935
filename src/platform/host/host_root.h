// Where the host layer keeps what Windows keeps in the system: the host root.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace host {

// $KESTRANE_HOST_ROOT, or $HOME/.kestrane-host.
std::filesystem::path HostRoot();

// Makes `directory` and the folders on the way to it. Those at or under the
// host root are made for the owner alone (0700), whatever the umask: the root
// holds the control and device sockets, the logs and downloaded firmware.
// Folders that already exist are left as they are.
void MakeDirectories(const std::filesystem::path& directory, std::error_code& error);

// Owner-only permissions (0600) for a file or socket the host layer made,
// whatever the umask made of it.
void OwnerOnly(const std::filesystem::path& file);

// The name of the service this process runs as, when the service manager
// stand-in started it (empty otherwise).
std::string ServiceNameOfProcess();

}  // namespace host
