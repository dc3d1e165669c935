// A fresh host world for the version check: drive C: with the download
// folder, the cloud endpoint and trusted certificates set per test, a bundle
// to hand out, and a wait for the end of a chain.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "platform/host/faults.h"
#include "update/version_check.h"
#include "update_fixture.h"

namespace kestrane::testing {

using Files = std::map<std::string, std::string>;

class VersionCheckTest : public UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        std::filesystem::create_directories(Downloads());
    }

    void TearDown() override {
        unsetenv("KESTRANE_CLOUD_ENDPOINT");
        unsetenv("SSL_CERT_FILE");
        UpdateTest::TearDown();
    }

    static void UseEndpoint(const std::string& endpoint) { setenv("KESTRANE_CLOUD_ENDPOINT", endpoint.c_str(), 1); }
    static void TrustOnly(const std::filesystem::path& ca) { setenv("SSL_CERT_FILE", ca.c_str(), 1); }

    // Waits for a chain started by StartVersionCheck to end; false when it
    // has not ended within the limit.
    static bool Ends(const pplx::task<void>& chain, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto ended = std::make_shared<std::promise<void>>();
        auto future = ended->get_future();
        chain.then([ended] { ended->set_value(); });
        return future.wait_for(limit) == std::future_status::ready;
    }

    // A bundle with the four images, and the images it holds, by name.
    std::filesystem::path MakeBundle() const {
        auto bundle = Root() / "served" / "bundle.zip";
        std::vector<Entry> entries;
        for (const auto& [name, data] : Images()) entries.push_back({name, data});
        WriteArchive(bundle, entries);
        return bundle;
    }
    static Files Images() {
        return {{"bcmapp.spec", "bcmapp 3.0\r\n"},
                {"bcmapp.bin", std::string(40000, '\x11') + "bcm"},
                {"stmapp.spec", "stmapp 2.4\r\n"},
                {"stmapp.bin", std::string(30000, '\x22') + "stm"}};
    }

    // Every file in the download folder, by name.
    Files Outputs() const {
        Files out;
        for (const auto& e : std::filesystem::directory_iterator(Downloads()))
            if (e.is_regular_file()) out[e.path().filename().string()] = ReadBytes(e.path());
        return out;
    }

    static std::size_t DownloadsStarted() { return host::RecordedCalls("URLDownloadToFileW").size(); }
};

}  // namespace kestrane::testing
