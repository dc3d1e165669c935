// Every host call enters the same way: it is recorded, then a fault is
// looked up, whatever its family; faults name only calls the host has.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "host_fixture.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace kestrane {
namespace {

using testing::HostTest;

class HostCalls : public HostTest {};

TEST_F(HostCalls, AFaultForACallTheHostDoesNotHaveIsRefused) {
    // A misspelled name and freeaddrinfo are refused with invalid_argument when the fault is set,
    // before any call runs; CreateFileW and HostRootAccess are accepted.
    EXPECT_THROW(host::FailCall("CreateFileq", 1, ERROR_ACCESS_DENIED), std::invalid_argument);
    EXPECT_THROW(host::FailCall("freeaddrinfo", 1, ERROR_ACCESS_DENIED), std::invalid_argument);
    EXPECT_NO_THROW(host::FailCall("CreateFileW", 1, ERROR_ACCESS_DENIED));
    EXPECT_NO_THROW(host::FailCall("HostRootAccess", 1, ERROR_ACCESS_DENIED));
}

// One row per call family: `call` is the name the fault and the record are looked up by, `make`
// performs that call once, and `what` names the case.
struct FaultedCase {
    const char* what;
    const char* call;
    std::function<void()> make;
};

class AFaultedCall : public HostTest, public ::testing::WithParamInterface<FaultedCase> {};

TEST_P(AFaultedCall, IsRecordedAllTheSame) {
    // After the armed call runs once, exactly one record must exist for it and carry code 10055,
    // so a failing call is recorded the same way in every family.
    host::FailCall(GetParam().call, 1, 10055);
    GetParam().make();
    auto records = host::RecordedCalls(GetParam().call);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].injectedFault, std::optional<std::uint32_t>(10055));
}

INSTANTIATE_TEST_SUITE_P(
    Families, AFaultedCall,
    ::testing::Values(
        FaultedCase{"file", "CreateFileW",
                    [] { platform::CreateFileW(L"C:\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr); }},
        FaultedCase{"event", "CreateEventW", [] { platform::CreateEventW(nullptr, TRUE, FALSE, nullptr); }},
        FaultedCase{"socket", "socket", [] { platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }},
        FaultedCase{"socket layer start", "WSAStartup",
                    [] {
                        WSADATA data{};
                        platform::WSAStartup(MAKEWORD(2, 2), &data);
                    }},
        FaultedCase{"send", "send", [] { platform::send(1, "x", 1, 0); }}),
    testing::CaseName());

}  // namespace
}  // namespace kestrane
