// Network libraries family: the process-wide state of the libraries the HTTP
// client runs on.
//
// Contract: KeepNetworkLibrariesUntilExit() makes that state live until the
// process ends, so no clean-up at exit frees it under a thread of the HTTP
// client still closing a connection. Call it before the first request; any
// thread, any number of times; it does not block for long and never fails.
// - Host: OpenSSL's globals (cpprest's TLS) skip their clean-up at exit.
// - Windows: nothing to do (the HTTP client is the system's own).
#pragma once

namespace platform {
void KeepNetworkLibrariesUntilExit();
}  // namespace platform
