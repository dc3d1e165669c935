// A fresh host world with drive C: in place, and the fixed paths of the
// bundle as the host lays them out.
#pragma once

#include <filesystem>
#include <string>

#include "host_fixture.h"
#if defined(KESTRANE_TEST_SERVER)
#include <memory>

#include "local_server.h"
#endif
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

#if defined(KESTRANE_TEST_SERVER)
    // An http URL for a file under the host root, served by a local server
    // that starts with the first call: bundles are fetched over http(s) only.
    std::wstring ServedUrl(const std::filesystem::path& file) {
        if (!server_) server_ = std::make_unique<LocalServer>(Root(), Root() / "server-work");
        EXPECT_TRUE(server_->Started());
        return server_->Url(std::filesystem::relative(file, Root()).generic_string());
    }

private:
    std::unique_ptr<LocalServer> server_;
#endif
};

}  // namespace kestrane::testing
