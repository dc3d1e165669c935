// The version check against a real Parse Server on PostgreSQL, started for
// the test run by tests/cloud/backend.sh (the cloud_backend fixture). The
// tests share that one server and take turns: one of them changes the
// user's password.
#include <cpprest/http_client.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/text.h"
#include "update/version_check.h"
#include "version_check_fixture.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

using web::http::methods;
using web::http::status_codes;
using web::json::value;
using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

// What the backend script wrote once the server answered: its http and https
// endpoints, the CA of the https one and the master key.
std::map<std::string, std::string> BackendSettings() {
    // Splits each line at its first '=', so a value may itself contain '='; lines without one are
    // skipped and a repeated key keeps its last value. A missing file gives an empty map, which
    // the fixture's SetUp reports.
    std::map<std::string, std::string> out;
    std::ifstream in(KESTRANE_CLOUD_BACKEND_ENV);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// The server's own REST API with the master key, for what only an
// administrator does: publish a release, change a password, count calls.
class Administrator {
public:
    // Needs the "http" and "masterKey" settings; Call looks them up with at(), which throws when
    // either is absent.
    explicit Administrator(std::map<std::string, std::string> settings) : settings_(std::move(settings)) {}

    // Creates a Release record on the "dev" channel pointing at `url`; anything but 201 Created
    // makes Call throw.
    void PublishDevRelease(const std::string& url) {
        value release = value::object();
        release[_XPLATSTR("channel")] = value::string(_XPLATSTR("dev"));
        release[_XPLATSTR("url")] = value::string(to_string_t(url));
        Call(methods::POST, "/1/classes/Release", release, status_codes::Created);
    }

    // Queries releases filtered to the "dev" channel, then deletes each returned record by its
    // objectId, each delete having to answer 200.
    void WithdrawDevReleases() {
        web::uri_builder query(to_string_t("/1/classes/Release"));
        query.append_query(_XPLATSTR("where"), _XPLATSTR(R"({"channel":"dev"})"));
        value releases = Call(methods::GET, to_utf8string(query.to_string()), value::null(), status_codes::OK);
        for (const value& release : releases.at(_XPLATSTR("results")).as_array())
            Call(methods::DEL, "/1/classes/Release/" + to_utf8string(release.at(_XPLATSTR("objectId")).as_string()),
                 value::null(), status_codes::OK);
    }

    // Finds the test user by username and takes the first match; at(0) throws if the query
    // returned none. The new password then goes out as a PUT on that user.
    void SetPassword(const std::string& password) {
        web::uri_builder query(to_string_t("/1/users"));
        query.append_query(_XPLATSTR("where"), _XPLATSTR(R"({"username":"vjeahzjx0"})"));
        value users = Call(methods::GET, to_utf8string(query.to_string()), value::null(), status_codes::OK);
        auto id = users.at(_XPLATSTR("results")).at(0).at(_XPLATSTR("objectId")).as_string();
        value change = value::object();
        change[_XPLATSTR("password")] = value::string(to_string_t(password));
        Call(methods::PUT, "/1/users/" + to_utf8string(id), change, status_codes::OK);
    }

    // Calls the server's versionRequestCount function with an empty object. Tests read it before
    // and after a check, so the difference counts the version requests that check made.
    int VersionRequests() {
        return Call(methods::POST, "/1/functions/versionRequestCount", value::object(), status_codes::OK)
            .at(_XPLATSTR("result"))
            .as_integer();
    }

private:
    // Builds a client per call on the http endpoint plus `resource`, so only the http endpoint is
    // used for administration. A null body sends no body, as for GET and DELETE.
    value Call(const web::http::method& method, const std::string& resource, const value& body,
               web::http::status_code expected) {
        web::http::client::http_client client(to_string_t(settings_.at("http") + resource));
        web::http::http_request request(method);
        request.headers().add(_XPLATSTR("X-Parse-Application-Id"), _XPLATSTR("Qm7vTz2LwR9xKp4NbH6sJd8FgY3cVa5Ue1WoXt0E"));
        request.headers().add(_XPLATSTR("X-Parse-REST-API-Key"), _XPLATSTR("Zr5Ms5Ee0OmIn8Wu0Yp8Hw2Xq2Ev5Np2Ag3Sw3Og"));
        request.headers().add(_XPLATSTR("X-Parse-Master-Key"), to_string_t(settings_.at("masterKey")));
        if (!body.is_null()) request.set_body(body);
        auto response = client.request(request).get();
        // The body is read before the status is checked so that an unexpected status throws with
        // the server's own answer in the message.
        auto text = to_utf8string(response.extract_string(true).get());
        if (response.status_code() != expected)
            throw std::runtime_error(resource + " answered " + std::to_string(response.status_code()) + ": " + text);
        return value::parse(to_string_t(text));
    }

    std::map<std::string, std::string> settings_;
};

class ParseBackend : public testing::VersionCheckTest {
protected:
    // A fatal failure here skips the test body; admin_ then stays empty, and TearDown does not
    // touch it because passwordChanged_ is still false.
    void SetUp() override {
        VersionCheckTest::SetUp();
        settings_ = BackendSettings();
        ASSERT_TRUE(settings_.count("http") && settings_.count("https") && settings_.count("masterKey"))
            << "the cloud backend is not up: see " << KESTRANE_CLOUD_BACKEND_ENV;
        admin_.emplace(settings_);
    }

    // The tests share one server, so a changed password is set back before the next test logs in
    // with the usual one.
    void TearDown() override {
        if (passwordChanged_) admin_->SetPassword("quarnel4");
        VersionCheckTest::TearDown();
    }

    // The flag is set before the call, so even if SetPassword throws, TearDown still tries to
    // restore the password.
    void ChangePassword(const std::string& password) {
        passwordChanged_ = true;
        admin_->SetPassword(password);
    }

    // Talks to the server over `scheme`, trusting its test CA for https.
    void UseScheme(const std::string& scheme) {
        // Throws if the backend script wrote no entry for `scheme` or no "ca"; SetUp checks
        // neither "ca" nor the scheme name itself.
        UseEndpoint(settings_.at(scheme));
        TrustOnly(settings_.at("ca"));
    }

    std::map<std::string, std::string> settings_;
    std::optional<Administrator> admin_;
    bool passwordChanged_ = false;
};

// `what` names the instantiated case; `scheme` is the settings key of the endpoint used.
struct SchemeCase {
    const char* what;
    std::string scheme;
};

class ParseBackendOver : public ParseBackend, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(ParseBackendOver, TheCheckRunsThroughToTheExtractedImages) {
    // Publishing before the count is taken keeps the check's own request the only one the count
    // can gain.
    admin_->PublishDevRelease(platform::ToUtf8(ServedUrl(MakeBundle())));
    int before = admin_->VersionRequests();
    UseScheme(GetParam().scheme);

    ASSERT_TRUE(Ends(StartVersionCheck()));

    EXPECT_EQ(Debug(), "\nPARSE RESPONSE OK ");
    EXPECT_EQ(StandardOutput(), "");
    EXPECT_EQ(Outputs(), Images());
    EXPECT_EQ(DownloadsStarted(), 1u);
    EXPECT_EQ(admin_->VersionRequests(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ParseBackendOver,
                         ::testing::Values(SchemeCase{"http", "http"}, SchemeCase{"https", "https"}),
                         testing::CaseName());

TEST_F(ParseBackend, AChangedPasswordEndsTheCheckAtTheLogin) {
    // A release is published so that the missing download can only come from the failed login.
    admin_->PublishDevRelease(platform::ToUtf8(ServedUrl(MakeBundle())));
    ChangePassword("quarnel5");
    int before = admin_->VersionRequests();
    UseScheme("https");

    ASSERT_TRUE(Ends(StartVersionCheck()));

    EXPECT_EQ(Debug(), "\nlogin failed");
    EXPECT_EQ(StandardOutput(), "");
    // The login fails before any version request, so the server's count must not move.
    EXPECT_EQ(admin_->VersionRequests(), before);
    EXPECT_EQ(DownloadsStarted(), 0u);
    EXPECT_EQ(Outputs(), testing::Files{});
}

TEST_F(ParseBackend, ARefusedVersionRequestShowsTheServersAnswer) {
    // No release on the channel: the cloud function fails, and its error is
    // what the server sends back.
    admin_->WithdrawDevReleases();
    UseScheme("http");
    int before = admin_->VersionRequests();

    ASSERT_TRUE(Ends(StartVersionCheck()));

    EXPECT_EQ(admin_->VersionRequests(), before + 1);
    EXPECT_EQ(Debug(), "\nPARSE HTTP REQUEST FAIL %d %");
    // The server's JSON error reaches standard output unchanged.
    EXPECT_EQ(StandardOutput(), R"({"code":101,"error":"no release yet on channel dev"})");
    EXPECT_EQ(DownloadsStarted(), 0u);
}

TEST_F(ParseBackend, ABackendWhoseCertificateIsNotTrustedLeavesOneLineAtTheLogin) {
    int before = admin_->VersionRequests();
    // No TrustOnly call here, so the https endpoint's certificate is checked against nothing this
    // test trusts.
    UseEndpoint(settings_.at("https"));  // its test CA is not trusted

    ASSERT_TRUE(Ends(StartVersionCheck()));

    std::string debug = Debug();
    // rfind(prefix, 0) == 0 is a starts-with test on the debug text.
    EXPECT_EQ(debug.rfind("\nversion check ended: cloud unreachable during the login: ", 0), 0u) << debug;
    // One newline means the whole failure is a single line, and the next check keeps the password
    // out of it.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), '\n'), 1) << debug;
    EXPECT_EQ(debug.find("quarnel4"), std::string::npos) << debug;
    EXPECT_EQ(StandardOutput(), "");
    EXPECT_EQ(admin_->VersionRequests(), before);
    EXPECT_EQ(DownloadsStarted(), 0u);
}

}  // namespace
}  // namespace kestrane
