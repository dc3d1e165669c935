// The host layer reports a system failure with the code Windows gives for it,
// whichever family the failure comes through.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "host_fixture.h"
#include "platform/files.h"
#include "platform/host/error_maps.h"
#include "platform/last_error.h"
#include "platform/service_control.h"

namespace kestrane {
namespace {

using testing::HostTest;

// Row: an errno value and the Win32 code the map must give for it; `what` names the case.
struct ErrnoCase {
    const char* what;
    int error;
    DWORD win32;
};

class ErrnoToWin32 : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoToWin32, TheMapGivesWhatWindowsReports) {
    EXPECT_EQ(host::Win32FromErrno(GetParam().error), GetParam().win32);
    // Every HRESULT is HRESULT_FROM_WIN32 of the row's Win32 code except for ENOMEM, which must be
    // E_OUTOFMEMORY; e.g. ENOENT gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
    EXPECT_EQ(host::HresultFromErrno(GetParam().error),
              GetParam().error == ENOMEM ? E_OUTOFMEMORY : HRESULT_FROM_WIN32(GetParam().win32));
}

// EACCES and EROFS both map to access denied; EXDEV stands for any errno without an entry of its
// own, which falls to ERROR_GEN_FAILURE.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrnoToWin32,
    ::testing::Values(ErrnoCase{"missing name", ENOENT, ERROR_FILE_NOT_FOUND},
                      ErrnoCase{"path through a file", ENOTDIR, ERROR_PATH_NOT_FOUND},
                      ErrnoCase{"taken name", EEXIST, ERROR_FILE_EXISTS},
                      ErrnoCase{"not permitted", EACCES, ERROR_ACCESS_DENIED},
                      ErrnoCase{"read only", EROFS, ERROR_ACCESS_DENIED},
                      ErrnoCase{"too many open", EMFILE, ERROR_TOO_MANY_OPEN_FILES},
                      ErrnoCase{"disk full", ENOSPC, ERROR_DISK_FULL},
                      ErrnoCase{"not a program", ENOEXEC, ERROR_BAD_EXE_FORMAT},
                      ErrnoCase{"out of memory", ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
                      ErrnoCase{"anything else", EXDEV, ERROR_GEN_FAILURE}),
    testing::CaseName());

// A path that runs through a regular file is PATH_NOT_FOUND, whether a file
// is opened on it or a service's program is started from it.
class PathThroughAFile : public HostTest {
protected:
    // Makes drive_c under the fixture root holding a regular file named plain, so any path below
    // it crosses a file instead of a directory.
    void SetUp() override {
        HostTest::SetUp();
        std::filesystem::create_directories(Root() / "drive_c");
        std::ofstream(Root() / "drive_c" / "plain") << "x";
    }
};

TEST_F(PathThroughAFile, OpeningAFileBelowItIsPathNotFound) {
    EXPECT_EQ(platform::CreateFileW(L"C:\\plain\\inner", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // This is the same code the ENOTDIR row maps to, not FILE_NOT_FOUND.
    EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(PathThroughAFile, StartingAServiceWhoseProgramIsBelowItIsPathNotFound) {
    platform::UniqueServiceHandle manager(platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    // The program path is quoted and written as a host path under the root rather than a C: path,
    // and it lies below the regular file.
    std::wstring program = L"\"" + (Root() / "drive_c" / "plain" / "service").wstring() + L"\"";
    platform::UniqueServiceHandle service(platform::CreateServiceW(
        manager.get(), L"Probe", L"Probe", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL, program.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service);
    // Creating the service must succeed; the failure is expected only when it is started, with the
    // same code as the file open.
    EXPECT_FALSE(platform::StartServiceW(service.get(), 0, nullptr));
    EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace kestrane
