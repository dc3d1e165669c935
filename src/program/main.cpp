// The program: with an option it installs or removes the service and ends;
// without one it runs as the service under the service manager.
#include <cwctype>
#include <optional>
#include <string>

#include "controller/kestrane_service_controller.h"
#include "platform/entry.h"
#include "platform/last_error.h"
#include "platform/service_control.h"
#include "platform/standard_output.h"
#include "platform/text.h"
#include "service/installer.h"

namespace {

bool EqualsIgnoringCase(const wchar_t* text, const wchar_t* word) {
    for (; *text && *word; ++text, ++word)
        if (std::towlower(static_cast<wint_t>(*text)) != std::towlower(static_cast<wint_t>(*word))) return false;
    return *text == *word;
}

void ReportRunFailure(DWORD error) {
    platform::WriteStandardOutput(L"Service failed to run w/err 0x" + platform::Hex8(error) + L"\n");
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    using namespace kestrane;
    if (argc > 1 && (argv[1][0] == L'-' || argv[1][0] == L'/')) {
        const wchar_t* option = argv[1] + 1;
        if (EqualsIgnoringCase(option, L"install"))
            InstallService();
        else if (EqualsIgnoringCase(option, L"remove"))
            RemoveService();
        return 0;
    }

    platform::WriteStandardOutput(L"Parameters:\n");
    platform::WriteStandardOutput(L" -install  to install the service.\n");
    platform::WriteStandardOutput(L" -remove   to remove the service.\n");

    // Without its object there is no service to run: said like a dispatcher
    // that cannot start, and the exit status stays 0.
    std::optional<KestraneServiceController> service;
    try {
        service.emplace();
    } catch (DWORD error) {
        ReportRunFailure(error);
        return 0;
    }
    CServiceBase::ServiceInstance = &*service;
    std::wstring name = L"KestraneService";
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &CServiceBase::ServiceMain}, {nullptr, nullptr}};
    if (!platform::StartServiceCtrlDispatcherW(table))
        ReportRunFailure(platform::GetLastError());
    else
        CServiceBase::AwaitControlAnswers();
    return 0;
}
