// Cloud endpoint family: where the firmware version check finds its backend.
//
// Contract: CloudEndpoint() returns the backend's REST endpoint as an absolute
// URL: scheme (http or https), host, optional port and optional path prefix,
// without a trailing "/" (one is dropped if given). The resource paths
// ("/1/login", ...) are appended to it as they are. Any thread may call it; it
// does not block for long and never fails: when nothing is configured, or the
// setting cannot be read, it returns DefaultCloudEndpoint.
//
// Where the setting lives:
// - Windows: the REG_SZ value "CloudEndpoint" under the service's key
//   HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\KestraneService\Parameters,
//   read at each call.
// - Host: the environment variable KESTRANE_CLOUD_ENDPOINT, read at each call;
//   unset or empty means the default.
#pragma once

#include <string>

namespace platform {

inline constexpr wchar_t DefaultCloudEndpoint[] = L"https://cloud.kestrane.example/parse";

}  // namespace platform

namespace platform {
std::wstring CloudEndpoint();
}  // namespace platform
