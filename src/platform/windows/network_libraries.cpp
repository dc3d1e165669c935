#include "platform/network_libraries.h"

namespace platform {

// WinHTTP keeps its own state; nothing is torn down at exit that a request needs.
void KeepNetworkLibrariesUntilExit() {}

}  // namespace platform
