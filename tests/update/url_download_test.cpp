/*
 * Tests platform::URLDownloadToFileW against file URLs, a local http or https server and a table
 * of failing requests. SetUp writes the served files under Root()/served, and each test downloads
 * to the drive-relative target C:OTABundle.zip, which lands at BundlePath(). Each test then
 * compares bytes and checks that drive C: holds no leftover temporary file. Other tests cover
 * trust chosen through SSL_CERT_FILE, argument and target checks, an injected fault, and racing
 * writers to one file.
 */
#include "platform/url_download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive.h"
#include "local_server.h"
#include "update_fixture.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

namespace fs = std::filesystem;
using testing::LocalServer;
using testing::ReadBytes;
using testing::WriteBytes;

class UrlDownload : public testing::UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        // Clears any value from the environment or an earlier test, so https trust here is only
        // what a test sets itself.
        unsetenv("SSL_CERT_FILE");
        // 100000 pseudo-random bytes, so a partial or shifted copy cannot compare equal.
        WriteBytes(Served() / "bundle.zip", Payload(100000, 7));
        WriteBytes(Served() / "sub" / "small.bin", "small");
    }

    fs::path Served() const { return Root() / "served"; }

    // A linear congruential sequence: each byte is the low 8 bits of the new state shifted right
    // by 16. For seed 7 the state becomes 3429651764, and 3429651764 >> 16 = 52332, whose low byte
    // 108 is the first byte. The same seed always gives the same bytes.
    static std::string Payload(std::size_t size, unsigned seed) {
        std::string out(size, '\0');
        unsigned x = seed;
        for (char& c : out) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
        return out;
    }

    // Passes a null caller, reserved 0 and a null callback, which BadArgumentsAreRefused shows are
    // the accepted values.
    HRESULT Download(const std::wstring& url, const wchar_t* file = L"C:OTABundle.zip") {
        return platform::URLDownloadToFileW(nullptr, url.c_str(), file, 0, nullptr);
    }

    // Nothing but the files a test put there: no temporary file left behind.
    std::vector<std::string> DriveCFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(DriveC())) names.push_back(e.path().filename().string());
        return names;
    }
};

// The old target is 300000 bytes, larger than the 100000-byte source, so a copy that only
// overwrote the start would leave trailing 'o' bytes. The call must also be recorded once, with
// its arguments formatted as shown.
TEST_F(UrlDownload, AFileUrlReplacesTheTargetWithTheWholeResource) {
    WriteBytes(BundlePath(), std::string(300000, 'o'));
    EXPECT_EQ(Download(FileUrl(Served() / "bundle.zip")), S_OK);
    EXPECT_EQ(ReadBytes(BundlePath()), ReadBytes(Served() / "bundle.zip"));
    EXPECT_EQ(DriveCFiles(), std::vector<std::string>{"OTABundle.zip"});
    auto calls = host::RecordedCalls("URLDownloadToFileW");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, "null, file://" + (Served() / "bundle.zip").string() + ", C:OTABundle.zip, 0, null");
}

TEST_F(UrlDownload, HttpFetchesFilesAndFollowsRedirects) {
    LocalServer server(Served(), Root() / "server");
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(Download(server.Url("bundle.zip")), S_OK);
    EXPECT_EQ(ReadBytes(BundlePath()), ReadBytes(Served() / "bundle.zip"));
    // The server answers this path with a redirect, and the result must be the bytes of
    // sub/small.bin.
    EXPECT_EQ(Download(server.Url("redirect/sub/small.bin")), S_OK);
    EXPECT_EQ(ReadBytes(BundlePath()), "small");
    EXPECT_EQ(DriveCFiles(), std::vector<std::string>{"OTABundle.zip"});
}

// `what` names the case, through operator<< and CaseName.
struct FailureCase {
    const char* what;
    std::string path;  // on the local http server; a full URL when it has "://"
    HRESULT expected;
};

class UrlDownloadFailure : public UrlDownload, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UrlDownloadFailure, LeavesTheOlderFileInPlace) {
    const FailureCase& c = GetParam();
    LocalServer server(Served(), Root() / "server");
    ASSERT_TRUE(server.Started());
    WriteBytes(BundlePath(), "older bundle");
    // A path containing "://" is used as the URL itself, so the file, ftp, port-1 and malformed
    // cases never reach the server.
    std::wstring url = c.path.find("://") != std::string::npos ? platform::FromUtf8(c.path) : server.Url(c.path);
    HRESULT result = Download(url);
    // Prints a wrong HRESULT in hex so it can be read as a code.
    EXPECT_EQ(result, c.expected) << std::hex << static_cast<std::uint32_t>(result);
    EXPECT_EQ(ReadBytes(BundlePath()), "older bundle");
    EXPECT_EQ(DriveCFiles(), std::vector<std::string>{"OTABundle.zip"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlDownloadFailure,
    ::testing::Values(FailureCase{"http 404", "status/404", INET_E_RESOURCE_NOT_FOUND},
                      FailureCase{"http 410", "status/410", INET_E_RESOURCE_NOT_FOUND},
                      FailureCase{"missing file on the server", "no-such.zip", INET_E_RESOURCE_NOT_FOUND},
                      FailureCase{"http 500", "status/500", INET_E_DOWNLOAD_FAILURE},
                      FailureCase{"http 401", "status/401", INET_E_AUTHENTICATION_REQUIRED},
                      FailureCase{"redirect without a location", "status/302", INET_E_REDIRECT_FAILED},
                      FailureCase{"transfer cut short", "truncated/bundle.zip", INET_E_DOWNLOAD_FAILURE},
                      FailureCase{"missing file behind a file url", "file:///nonexistent/bundle.zip",
                                  INET_E_RESOURCE_NOT_FOUND},
                      FailureCase{"nothing listening", "http://127.0.0.1:1/bundle.zip", INET_E_CANNOT_CONNECT},
                      FailureCase{"unsupported scheme", "ftp://127.0.0.1/bundle.zip", INET_E_UNKNOWN_PROTOCOL},
                      FailureCase{"malformed url", "http://[127.0.0.1/bundle.zip", INET_E_INVALID_URL}),
    testing::CaseName());

// Two unrelated CAs. Trusting only the stranger must fail with INET_E_INVALID_CERTIFICATE and
// create no file. Trusting the CA that signed the server must succeed.
TEST_F(UrlDownload, HttpsTrustsTheCertificatesNamedBySslCertFile) {
    auto certs = testing::MakeTestCertificates(Root() / "pki", "Kestrane Test CA");
    auto stranger = testing::MakeTestCertificates(Root() / "other-pki", "Unrelated CA");
    LocalServer server(Served(), Root() / "server", &certs);
    ASSERT_TRUE(server.Started());

    setenv("SSL_CERT_FILE", stranger.ca.c_str(), 1);
    EXPECT_EQ(Download(server.Url("bundle.zip")), INET_E_INVALID_CERTIFICATE);
    EXPECT_FALSE(fs::exists(BundlePath()));

    setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    EXPECT_EQ(Download(server.Url("bundle.zip")), S_OK);
    EXPECT_EQ(ReadBytes(BundlePath()), ReadBytes(Served() / "bundle.zip"));
    unsetenv("SSL_CERT_FILE");
}

// The path must fail with ERROR_PATH_NOT_FOUND, and no folder may be created under drive C:.
TEST_F(UrlDownload, AMissingTargetFolderFailsBeforeAnyTransfer) {
    EXPECT_EQ(Download(FileUrl(Served() / "bundle.zip"), L"C:\\No\\Such\\Folder\\b.zip"),
              HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(fs::exists(DriveC() / "No"));
}

// A directory at the target is refused with access denied, and it survives with its contents.
TEST_F(UrlDownload, ATargetThatIsAFolderIsRefusedAndKept) {
    fs::create_directories(BundlePath() / "inside");
    EXPECT_EQ(Download(FileUrl(Served() / "bundle.zip")), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(fs::is_directory(BundlePath() / "inside"));
    EXPECT_EQ(DriveCFiles(), std::vector<std::string>{"OTABundle.zip"});
}

// A null URL, a null file name or a nonzero reserved value each return E_INVALIDARG and write
// nothing.
TEST_F(UrlDownload, BadArgumentsAreRefused) {
    std::wstring url = FileUrl(Served() / "bundle.zip");
    EXPECT_EQ(platform::URLDownloadToFileW(nullptr, nullptr, L"C:OTABundle.zip", 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(platform::URLDownloadToFileW(nullptr, url.c_str(), nullptr, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(platform::URLDownloadToFileW(nullptr, url.c_str(), L"C:OTABundle.zip", 1, nullptr), E_INVALIDARG);
    EXPECT_FALSE(fs::exists(BundlePath()));
}

TEST_F(UrlDownload, AnInjectedFaultFailsTheCallAndLeavesTheFile) {
    WriteBytes(BundlePath(), "older bundle");
    // The fault hits the second call only: the first succeeds, the second returns the timeout, and
    // the third succeeds again.
    host::FailCall("URLDownloadToFileW", 2, static_cast<std::uint32_t>(INET_E_CONNECTION_TIMEOUT));
    std::wstring url = FileUrl(Served() / "sub" / "small.bin");
    EXPECT_EQ(Download(url), S_OK);
    // Restores the older content that the first successful call replaced.
    WriteBytes(BundlePath(), "older bundle");
    EXPECT_EQ(Download(url), INET_E_CONNECTION_TIMEOUT);
    EXPECT_EQ(ReadBytes(BundlePath()), "older bundle");
    EXPECT_EQ(Download(url), S_OK);
    EXPECT_EQ(ReadBytes(BundlePath()), "small");
}

// Four payloads of 200000, 250000, 300000 and 350000 bytes, with seeds 1 to 4. Odd indices go over
// http and even ones over file URLs, and all race to one target. The final file must equal exactly
// one payload whole. The distinct sizes make the printed size show which writer won or how it was
// mixed.
TEST_F(UrlDownload, ConcurrentDownloadsToOneFileLeaveOneOfThemWhole) {
    LocalServer server(Served(), Root() / "server");
    ASSERT_TRUE(server.Started());
    std::vector<std::string> payloads;
    for (unsigned i = 0; i < 4; ++i) {
        payloads.push_back(Payload(200000 + i * 50000, i + 1));
        WriteBytes(Served() / ("p" + std::to_string(i)), payloads.back());
    }
    // Preset to a failure code, so a slot that a thread never stored into fails the check.
    std::vector<HRESULT> results(payloads.size(), E_INVALIDARG);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        std::wstring url = i % 2 ? server.Url("p" + std::to_string(i)) : FileUrl(Served() / ("p" + std::to_string(i)));
        // The URL is captured by value because the loop's string goes away before the thread runs.
        threads.emplace_back([&results, i, url, this] { results[i] = Download(url); });
    }
    for (auto& t : threads) t.join();
    for (HRESULT r : results) EXPECT_EQ(r, S_OK);
    std::string result = ReadBytes(BundlePath());
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), result), payloads.end()) << "size " << result.size();
    EXPECT_EQ(DriveCFiles(), std::vector<std::string>{"OTABundle.zip"});
}

}  // namespace
}  // namespace kestrane
