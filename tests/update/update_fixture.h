// A fresh host world with drive C: in place, and the fixed paths of the
// bundle as the host lays them out.
#pragma once

#include <filesystem>
#include <string>

#include "host_fixture.h"
#include "platform/text.h"

namespace kestrane::testing {

class UpdateTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        std::filesystem::create_directories(DriveC());
    }

    std::filesystem::path DriveC() const { return Root() / "drive_c"; }
    std::filesystem::path BundlePath() const { return DriveC() / "OTABundle.zip"; }
    std::filesystem::path Downloads() const { return DriveC() / "Users" / "Pellamyr" / "Downloads"; }

    static std::wstring FileUrl(const std::filesystem::path& file) {
        return L"file://" + platform::FromUtf8(file.string());
    }
};

}  // namespace kestrane::testing
