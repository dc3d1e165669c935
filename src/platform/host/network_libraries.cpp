/*
 * Initialises OpenSSL's crypto library once per process without registering its exit-time cleanup.
 */
#include "platform/network_libraries.h"

#include <openssl/crypto.h>

#include <mutex>

namespace platform {

void KeepNetworkLibrariesUntilExit() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace platform
