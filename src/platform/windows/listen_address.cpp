// The listening address on Windows: the service's registry parameter.
#include "platform/listen_address.h"

#include <vector>

#include "platform/windows/types.h"

namespace platform {

std::string ListenAddress() {
    constexpr wchar_t key[] = L"SYSTEM\\CurrentControlSet\\Services\\KestraneService\\Parameters";
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ListenAddress", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size < sizeof(wchar_t))
        return {};
    std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ListenAddress", RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS)
        return {};
    // An IPv4 address is plain ASCII; anything else fails at bind.
    std::string address;
    for (const wchar_t* c = value.data(); *c; ++c) address.push_back(static_cast<char>(*c & 0xFF));
    return address;
}

}  // namespace platform
