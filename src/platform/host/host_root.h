// Where the host layer keeps what Windows keeps in the system: the host root.
#pragma once

#include <filesystem>

namespace host {

// $KESTRANE_HOST_ROOT, or $HOME/.kestrane-host.
std::filesystem::path HostRoot();

// The name of the service this process runs as, when the service manager
// stand-in started it (empty otherwise).
std::string ServiceNameOfProcess();

}  // namespace host
