/*
 * Gives the cloud endpoint: KESTRANE_CLOUD_ENDPOINT without one trailing slash, or the default
 * when it is unset, empty or only "/".
 */
#include "platform/cloud_endpoint.h"

#include <cstdlib>

#include "platform/text.h"

namespace platform {

std::wstring CloudEndpoint() {
    const char* configured = std::getenv("KESTRANE_CLOUD_ENDPOINT");
    if (!configured || !*configured) return DefaultCloudEndpoint;
    std::wstring endpoint = FromUtf8(configured);
    if (endpoint.back() == L'/') endpoint.pop_back();
    return endpoint.empty() ? std::wstring(DefaultCloudEndpoint) : endpoint;
}

}  // namespace platform
