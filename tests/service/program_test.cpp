// The program's own entry point, run in process so a platform failure can be
// injected into what it builds before the dispatcher starts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "platform/entry.h"
#include "platform/last_error.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`
using testing::HostTest;

const std::string Usage =
    "Parameters:\n"
    " -install  to install the service.\n"
    " -remove   to remove the service.\n";

struct RunCase {
    const char* what;
    const char* failing;  // a call that fails once, or null
    DWORD code;
    std::string out;
    bool dispatcherTried;
};

class ProgramRun : public HostTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(ProgramRun, ReportsWhyTheServiceCannotRunAndEndsWithStatusZero) {
    const RunCase& c = GetParam();
    ::unsetenv("KESTRANE_SERVICE_NAME");  // a console start, not one by the manager
    if (c.failing) host::FailCall(c.failing, 1, c.code);
    std::wstring program = L"kestrane-service";
    std::vector<wchar_t*> argv{program.data(), nullptr};
    int status = -1;
    EXPECT_NO_THROW(status = wmain(1, argv.data()));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(StandardOutput(), c.out);
    EXPECT_EQ(host::RecordedCalls("StartServiceCtrlDispatcherW").size(), c.dispatcherTried ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProgramRun,
    ::testing::Values(
        RunCase{"a console start fails to connect the dispatcher", nullptr, 0,
                Usage + "Service failed to run w/err 0x00000427\n", true},
        RunCase{"a service object without its stop event never reaches the dispatcher", "CreateEventW",
                ERROR_NOT_ENOUGH_MEMORY, Usage + "Service failed to run w/err 0x00000008\n", false},
        RunCase{"a service object without its stop event says which error", "CreateEventW", ERROR_ACCESS_DENIED,
                Usage + "Service failed to run w/err 0x00000005\n", false}),
    testing::CaseName());

}  // namespace
}  // namespace kestrane
