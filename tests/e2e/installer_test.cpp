// The installer in process against the service manager stand-in, for the
// failures a user cannot easily cause: a host root the caller may not write
// (CI runs as root) and a program path that cannot be had.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host_fixture.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/service_control.h"
#include "platform/text.h"
#include "service/installer.h"

namespace kestrane {
namespace {

using testing::HostTest;

// The installer runs inside this test binary, so the path it reports is this process's own
// executable.
std::string OwnPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class Installer : public HostTest {};

TEST_F(Installer, WithoutTheRightToCreateServicesThePathIsFollowedByAccessDenied) {
    // With the host root access call made to fail with access denied, the install prints its path,
    // then the OpenSCManager failure, and writes no config.
    host::FailCall("HostRootAccess", 1, ERROR_ACCESS_DENIED, 0);
    InstallService();
    EXPECT_EQ(StandardOutput(), OwnPath() + "OpenSCManager failed w/err 0x00000005\n");
    EXPECT_FALSE(std::filesystem::exists(Root() / "services" / "KestraneService" / "config.json"));
}

TEST_F(Installer, ARootTheCallerMayNotWriteDeniesCreatingButNotConnecting) {
    host::FailCall("HostRootAccess", 1, ERROR_ACCESS_DENIED, 0);
    platform::UniqueServiceHandle create(platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    EXPECT_FALSE(create);
    EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
    // The same injected failure blocks an open for creating but not one that only connects.
    platform::UniqueServiceHandle connect(platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    EXPECT_TRUE(connect);
}

TEST_F(Installer, AReadOnlyRootDeniesCreatingServices) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere; the injected case above stands in";
    std::filesystem::create_directories(Root() / "services");
    std::filesystem::permissions(Root() / "services", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_exec);
    platform::UniqueServiceHandle create(platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    EXPECT_FALSE(create);
    // EXPECT rather than ASSERT, so the permission restore below always runs.
    EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
    std::filesystem::permissions(Root() / "services", std::filesystem::perms::owner_all);
}

TEST_F(Installer, WithoutItsOwnPathNothingElseIsTried) {
    // When the own-path call fails, only its line is printed, with no path, and no OpenSCManagerW
    // call is recorded.
    host::FailCall("GetModuleFileNameW", 1, ERROR_NOT_ENOUGH_MEMORY);
    InstallService();
    EXPECT_EQ(StandardOutput(), "GetModuleFileName failed w/err 0x00000008\n");
    EXPECT_TRUE(host::RecordedCalls("OpenSCManagerW").empty());
}

TEST_F(Installer, AsksForTheRightsItNeedsAndClosesEveryHandle) {
    InstallService();
    // The remove's ControlService call fails as on a service that is not running, and the removal
    // still goes ahead.
    host::FailCall("ControlService", 1, ERROR_SERVICE_NOT_ACTIVE);
    RemoveService();
    EXPECT_EQ(StandardOutput(), OwnPath() + "KestraneService is installed.\nKestraneService is removed.\n");
    auto opened = host::RecordedCalls("OpenSCManagerW");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].args, "null, null, 0x3");
    EXPECT_EQ(opened[1].args, "null, null, 0x1");
    auto created = host::RecordedCalls("CreateServiceW");
    ASSERT_EQ(created.size(), 1u);
    // The path in quotes: the manager reads it as a command line.
    EXPECT_EQ(created[0].args, "KestraneService, KestraneService, 0x4, 0x10, 2, 1, \"" + OwnPath() +
                                   "\", NT AUTHORITY\\LocalService");
    auto service = host::RecordedCalls("OpenServiceW");
    ASSERT_EQ(service.size(), 1u);
    EXPECT_EQ(service[0].args, "KestraneService, 0x10024");
    // Four closes for the install and the remove together.
    EXPECT_EQ(host::RecordedCalls("CloseServiceHandle").size(), 4u);
}

TEST_F(Installer, AFailedDeleteIsReported) {
    InstallService();
    // Clearing the recorded calls and restarting the capture leaves only the remove's output and
    // calls to check; two closes still follow the failed delete.
    host::ClearRecordedCalls();
    host::CaptureStandardOutput(true);
    host::FailCall("DeleteService", 1, ERROR_ACCESS_DENIED);
    RemoveService();
    EXPECT_EQ(StandardOutput(), "DeleteService failed w/err 0x00000005\n");
    EXPECT_EQ(host::RecordedCalls("CloseServiceHandle").size(), 2u);
}

TEST_F(Installer, ModuleFileNameIsCutToTheBufferAndSaysSo) {
    std::wstring own = platform::FromUtf8(OwnPath());
    wchar_t small[8];
    // A buffer of 8 gets the first 7 characters and a terminator; the call returns 8 and sets
    // insufficient buffer. With the full buffer it returns the length without the terminator.
    EXPECT_EQ(platform::GetModuleFileNameW(nullptr, small, 8), 8u);
    EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::wstring(small), own.substr(0, 7));
    wchar_t whole[MAX_PATH];
    EXPECT_EQ(platform::GetModuleFileNameW(nullptr, whole, MAX_PATH), own.size());
    EXPECT_EQ(std::wstring(whole), own);
}

}  // namespace
}  // namespace kestrane
