// The cloud endpoint on Windows: the service's registry parameter.
#include "platform/cloud_endpoint.h"

#include <vector>

#include "platform/windows/types.h"

namespace platform {

std::wstring CloudEndpoint() {
    constexpr wchar_t key[] = L"SYSTEM\\CurrentControlSet\\Services\\KestraneService\\Parameters";
    DWORD size = 0;
    // This first read only asks for the size in bytes, with the NUL counted. A missing value, a
    // failed read or a size under one character gives DefaultCloudEndpoint.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"CloudEndpoint", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size < sizeof(wchar_t))
        return DefaultCloudEndpoint;
    // One zero character over the reported size, so value.data() always ends in a NUL.
    std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"CloudEndpoint", RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS)
        return DefaultCloudEndpoint;
    std::wstring endpoint(value.data());
    if (!endpoint.empty() && endpoint.back() == L'/') endpoint.pop_back();
    return endpoint.empty() ? std::wstring(DefaultCloudEndpoint) : endpoint;
}

}  // namespace platform
