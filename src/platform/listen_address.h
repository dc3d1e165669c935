// Listening address family: which local IPv4 address the service's TCP
// listeners bind to.
//
// Contract: ListenAddress() returns the configured address as numeric IPv4
// text ("127.0.0.1", "192.168.1.20"), or an empty text when none is
// configured, in which case each listener keeps its own default. Any thread
// may call it; it reads the setting at each call, does not block for long and
// never fails: a setting that cannot be read counts as none. The text is not
// checked here: an address the machine does not have fails at bind.
//
// Where the setting lives:
// - Windows: the REG_SZ value "ListenAddress" under the service's key
//   HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\KestraneService\Parameters.
// - Host: "parameters": {"ListenAddress": "..."} in the service's config.json
//   as the service manager keeps it (<root>/services/<name>/config.json) for
//   the service this process was started as; a process the manager did not
//   start has none.
#pragma once

#include <string>

namespace platform {
std::string ListenAddress();
}  // namespace platform
