/*
 * Tests the update's version check end to end against local backends. A scripted backend on the
 * cpprest listener records each request and answers the login and the version request with canned
 * replies. A raw socket backend makes failures below HTTP: an answer cut short, a hang-up, or no
 * answer at all. Each test points the fixture at a backend with UseEndpoint, starts the chain with
 * StartVersionCheck and waits for it with Ends. It then compares the debug lines, standard output,
 * downloads and the requests the backend saw. Table-driven suites cover answer statuses and body
 * shapes, unreachable endpoints, certificate trust and how the configured endpoint is read.
 */
#include "update/version_check.h"

#include <cpprest/http_listener.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "local_server.h"
#include "platform/cloud_endpoint.h"
#include "platform/text.h"
#include "version_check_fixture.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

namespace fs = std::filesystem;
using web::http::http_request;
using web::http::http_response;
using web::http::experimental::listener::http_listener;
using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

// A canned HTTP reply. The defaults are a 200 JSON answer, so a test spells out only what differs.
struct Answer {
    web::http::status_code status = web::http::status_codes::OK;
    std::string body;
    std::string contentType = "application/json";
};

// One request as the scripted backend received it. It is copied out under the backend's mutex, so
// tests read it after the chain ends.
struct Seen {
    std::string method;
    std::string target;  // path and query as received
    std::map<std::string, std::string> headers;
    std::string body;

    // A header's value, its name compared without case; "(none)" if absent.
    std::string Header(const std::string& name) const {
        // A linear scan, because std::map orders keys case-sensitively and would not find
        // "content-type" under "Content-Type". Lengths are compared first, so std::equal never
        // reads past the end of name.
        for (const auto& [key, value] : headers)
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(),
                           [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                       std::tolower(static_cast<unsigned char>(b)); }))
                return value;
        // A marker rather than an empty string, so a test can tell an absent header from one sent
        // empty.
        return "(none)";
    }
};

// The login is a GET with its credentials in the query, so the whole target is compared, query
// included. The version call is a POST to a fixed path.
const std::string LoginTarget = "/cloud/1/login?username=vjeahzjx0&password=quarnel4";
const std::string VersionTarget = "/cloud/1/functions/getLatestVersionInfo";

// A backend that answers the login and the version request as a test says,
// and keeps what it was sent. It serves connections concurrently, as the
// client opens one per request.
class ScriptedBackend {
public:
    // Tries up to 50 random ports in 20000..32000, because open() throws when a port is taken. The
    // first one that opens is kept, and the !listener_ condition ends the loop. Every request,
    // whatever its method, goes to Reply.
    ScriptedBackend(Answer login, Answer version) : login_(std::move(login)), version_(std::move(version)) {
        std::mt19937 pick(std::random_device{}());
        for (int attempt = 0; attempt < 50 && !listener_; ++attempt) {
            int port = std::uniform_int_distribution<int>(20000, 32000)(pick);
            auto listener = std::make_unique<http_listener>(to_string_t("http://127.0.0.1:" + std::to_string(port)));
            listener->support([this](const http_request& request) { Reply(request); });
            try {
                listener->open().wait();
            } catch (const std::exception&) {
                continue;  // taken
            }
            listener_ = std::move(listener);
            port_ = port;
        }
        // If all 50 attempts fail, the test is marked failed but goes on, and Endpoint then
        // reports port 0.
        EXPECT_TRUE(listener_) << "no free port for the scripted backend";
    }
    ScriptedBackend(const ScriptedBackend&) = delete;
    ScriptedBackend& operator=(const ScriptedBackend&) = delete;
    // Closing and waiting first means no Reply runs once the members it uses are gone.
    ~ScriptedBackend() {
        if (listener_) listener_->close().wait();
    }

    std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cloud"; }
    std::vector<Seen> Requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    // Runs on listener threads, possibly several at once. A target starting with the login path
    // gets login_; any other target, including an unexpected one, gets version_. The record is
    // stored before the reply is sent, so Requests() already holds it by the time the client sees
    // the answer.
    void Reply(http_request request) {
        Seen seen{to_utf8string(request.method()), to_utf8string(request.relative_uri().to_string()), {}, {}};
        for (const auto& [name, value] : request.headers()) seen.headers[to_utf8string(name)] = to_utf8string(value);
        // The true argument takes the body as UTF-8 whatever its content type. get() blocks this
        // listener thread until the whole body has arrived.
        seen.body = request.extract_utf8string(true).get();
        const Answer& answer = seen.target.rfind("/cloud/1/login", 0) == 0 ? login_ : version_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(std::move(seen));
        }
        http_response response(answer.status);
        // A 204 carries no body, so neither body nor content type is set for it.
        if (answer.status != web::http::status_codes::NoContent) response.set_body(answer.body, answer.contentType);
        request.reply(response).wait();
    }

    Answer login_, version_;
    std::unique_ptr<http_listener> listener_;
    int port_ = 0;
    // Mutable so the const Requests can lock it.
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// The session token contains a space, a plus, a slash and equals signs. The success test expects
// it back byte for byte in the version request's header.
const Answer LoggedIn{200, R"({"objectId":"u1","sessionToken":"r:7f3e A+b/c=="})"};

class VersionCheck : public testing::VersionCheckTest {};

// The bundle is served locally, and its download appears as exactly one recorded
// URLDownloadToFileW call carrying the served URL.
TEST_F(VersionCheck, ASuccessfulCheckSendsBothRequestsAndExtractsTheBundle) {
    auto bundle = MakeBundle();
    std::string url = platform::ToUtf8(ServedUrl(bundle));
    ScriptedBackend backend(LoggedIn, {200, R"({"result":{"url":")" + url + R"(","version":"3.0"}})"});
    UseEndpoint(backend.Endpoint());

    ASSERT_TRUE(Ends(StartVersionCheck()));

    EXPECT_EQ(Debug(), "\nPARSE RESPONSE OK ");
    EXPECT_EQ(StandardOutput(), "");
    EXPECT_EQ(Outputs(), Images());
    auto calls = host::RecordedCalls("URLDownloadToFileW");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, "null, " + url + ", C:OTABundle.zip, 0, null");

    auto requests = backend.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const Seen& login = requests[0];
    EXPECT_EQ(login.method, "GET");
    EXPECT_EQ(login.target, LoginTarget);
    EXPECT_EQ(login.Header("X-Parse-Application-Id"), "Qm7vTz2LwR9xKp4NbH6sJd8FgY3cVa5Ue1WoXt0E");
    EXPECT_EQ(login.Header("X-Parse-REST-API-Key"), "Zr5Ms5Ee0OmIn8Wu0Yp8Hw2Xq2Ev5Np2Ag3Sw3Og");
    // The login itself carries no session token. Only the version request sends the token the
    // login returned.
    EXPECT_EQ(login.Header("X-Parse-Session-Token"), "(none)");
    EXPECT_EQ(login.body, "");
    const Seen& version = requests[1];
    EXPECT_EQ(version.method, "POST");
    EXPECT_EQ(version.target, VersionTarget);
    EXPECT_EQ(version.Header("X-Parse-Application-Id"), "Qm7vTz2LwR9xKp4NbH6sJd8FgY3cVa5Ue1WoXt0E");
    EXPECT_EQ(version.Header("X-Parse-REST-API-Key"), "Zr5Ms5Ee0OmIn8Wu0Yp8Hw2Xq2Ev5Np2Ag3Sw3Og");
    EXPECT_EQ(version.Header("X-Parse-Session-Token"), "r:7f3e A+b/c==");
    EXPECT_EQ(version.Header("Content-Type"), "application/json");
    EXPECT_EQ(version.body, R"({"channel":"dev"})");
}

// One way the chain ends without a download: the two answers, the exact debug and standard output
// expected, and how many requests reach the backend. A default-constructed version Answer marks
// cases where the version request is never expected.
struct ChainCase {
    const char* what;
    Answer login;
    Answer version;
    std::string debug;
    std::string standardOutput;
    std::size_t requests;  // the login alone, or the login and the version request
};

// Any status other than 200 fails a stage, other 2xx codes included. A failed login logs this line
// and sends nothing more.
const std::string LoginFailed = "\nlogin failed";
// A failed version answer logs this line. Its body then appears on standard output, as the 201 and
// 500 cases show.
const std::string VersionFailed = "\nPARSE HTTP REQUEST FAIL %d %";
const std::string VersionOk = "\nPARSE RESPONSE OK ";

// Malformed login bodies end the chain after one request with no debug line at all. Malformed
// version bodies still log VersionOk but start no download. For example, "version answered 500"
// echoes its UTF-8 body verbatim on standard output, while the octet-stream body leaves standard
// output empty.
const ChainCase ChainCases[] = {
    {"login answered 201", {201, R"({"sessionToken":"r:1"})"}, {}, LoginFailed, "", 1},
    {"login answered 204", {204, ""}, {}, LoginFailed, "", 1},
    {"login answered 500", {500, R"({"code":1,"error":"internal"})"}, {}, LoginFailed, "", 1},
    {"version answered 201", LoggedIn, {201, R"({"result":{"url":"file:///nowhere"}})"}, VersionFailed,
     R"({"result":{"url":"file:///nowhere"}})", 2},
    {"version answered 204", LoggedIn, {204, ""}, VersionFailed, "", 2},
    {"version answered 500", LoggedIn, {500, "{\"code\":141,\"error\":\"no release for Gr\xc3\xb6\xc3\x9f" "e\"}"},
     VersionFailed, "{\"code\":141,\"error\":\"no release for Gr\xc3\xb6\xc3\x9f" "e\"}", 2},
    {"version failure body that is not text", LoggedIn, {500, "\x01\x02", "application/octet-stream"},
     VersionFailed, "", 2},
    {"login body is not JSON", {200, "<p>welcome</p>", "text/html"}, {}, "", "", 1},
    {"login body is JSON labelled as text", {200, R"({"sessionToken":"r:1"})", "text/plain"}, {}, "", "", 1},
    {"login body is cut short", {200, R"({"sessionToken":"r:)"}, {}, "", "", 1},
    {"session token missing", {200, R"({"objectId":"u1"})"}, {}, "", "", 1},
    {"session token is a number", {200, R"({"sessionToken":42})"}, {}, "", "", 1},
    {"login body is an array", {200, R"(["r:1"])"}, {}, "", "", 1},
    {"version body is not JSON", LoggedIn, {200, "ok", "text/plain"}, VersionOk, "", 2},
    {"result missing", LoggedIn, {200, R"({"url":"file:///x"})"}, VersionOk, "", 2},
    {"result is a string", LoggedIn, {200, R"({"result":"file:///x"})"}, VersionOk, "", 2},
    {"url missing", LoggedIn, {200, R"({"result":{"version":"3.0"}})"}, VersionOk, "", 2},
    {"url is a number", LoggedIn, {200, R"({"result":{"url":7}})"}, VersionOk, "", 2},
    {"url is null", LoggedIn, {200, R"({"result":{"url":null}})"}, VersionOk, "", 2},
};

class VersionCheckEnd : public VersionCheck, public ::testing::WithParamInterface<ChainCase> {};

// Whatever the answers are, the chain must end, start no download and leave no output files.
TEST_P(VersionCheckEnd, EndsQuietlyWithOnlyItsOwnLines) {
    const ChainCase& c = GetParam();
    ScriptedBackend backend(c.login, c.version);
    UseEndpoint(backend.Endpoint());

    ASSERT_TRUE(Ends(StartVersionCheck()));

    EXPECT_EQ(Debug(), c.debug);
    EXPECT_EQ(StandardOutput(), c.standardOutput);
    EXPECT_EQ(backend.Requests().size(), c.requests);
    EXPECT_EQ(DownloadsStarted(), 0u);
    EXPECT_EQ(Outputs(), testing::Files{});
}

// CaseName names each instance after the case's what field.
INSTANTIATE_TEST_SUITE_P(Answers, VersionCheckEnd, ::testing::ValuesIn(ChainCases), testing::CaseName());

// Two chains on one backend each send their own login and version request, four in all. Each logs
// and prints its own failure, so debug and standard output hold the single-chain results twice.
TEST_F(VersionCheck, TwoChainsStartedTogetherRunIndependently) {
    ScriptedBackend backend(LoggedIn, {500, "down"});
    UseEndpoint(backend.Endpoint());

    auto first = StartVersionCheck();
    auto second = StartVersionCheck();
    ASSERT_TRUE(Ends(first));
    ASSERT_TRUE(Ends(second));

    EXPECT_EQ(Debug(), VersionFailed + VersionFailed);
    EXPECT_EQ(StandardOutput(), "downdown");
    EXPECT_EQ(backend.Requests().size(), 4u);
}

// The 404 stops the chain after one request. Its target still equals LoginTarget, so the trailing
// slash did not double the slash in the path.
TEST_F(VersionCheck, AnEndpointWithATrailingSlashReachesTheSameResources) {
    ScriptedBackend backend({404, "{}"}, {});
    UseEndpoint(backend.Endpoint() + "/");

    ASSERT_TRUE(Ends(StartVersionCheck()));

    ASSERT_EQ(backend.Requests().size(), 1u);
    EXPECT_EQ(backend.Requests()[0].target, LoginTarget);
    EXPECT_EQ(Debug(), LoginFailed);
}

// A backend below HTTP: a listening socket on the loopback address that
// either never accepts (the client's request goes unanswered until its
// time-out) or accepts and, connection by connection, reads the request and
// sends the scripted bytes (nothing: hangs up at once) before hanging up.
class RawBackend {
public:
    // Binding to port 0 lets the system pick a free port, which getsockname reads back. When
    // replies are absent, no thread starts, so connections wait unaccepted in the backlog of 8
    // until the client times out.
    explicit RawBackend(std::optional<std::vector<std::string>> replies) : replies_(std::move(replies)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bool listening = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                         ::listen(listener_, 8) == 0 &&
                         ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        EXPECT_TRUE(listening) << "no listening socket for the raw backend";
        port_ = ntohs(address.sin_port);
        if (listening && replies_) server_ = std::thread([this] { Serve(); });
    }
    RawBackend(const RawBackend&) = delete;
    RawBackend& operator=(const RawBackend&) = delete;
    ~RawBackend() {
        ::shutdown(listener_, SHUT_RDWR);  // ends the accept
        if (server_.joinable()) server_.join();
        ::close(listener_);
    }

    std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cloud"; }

private:
    void Serve() {
        // The nth connection gets the nth reply, and later ones are closed with nothing sent.
        // Reading stops at the end of the headers or when the peer closes, and bodies are never
        // read. The loop ends when accept fails after the destructor's shutdown.
        for (std::size_t n = 0;; ++n) {
            int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test
            // process.
            if (n < replies_->size()) {
                const std::string& reply = (*replies_)[n];
                ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(connection);
        }
    }

    std::optional<std::vector<std::string>> replies_;
    int listener_ = -1;
    int port_ = 0;
    std::thread server_;
};

// The announced length may exceed the body. For example, 10 bytes announced as the full LoginBody
// length close the connection mid-body, so the client sees a transport error rather than short
// JSON.
std::string HttpAnswer(const std::string& body, std::size_t announced) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced) +
           "\r\nConnection: close\r\n\r\n" + body;
}

const std::string LoginBody = R"({"objectId":"u1","sessionToken":"r:7f3e A+b/c=="})";

// Failures below HTTP, and an endpoint no request can be made to. Nothing
// listens on port 1 of the loopback address; the .invalid domain never
// resolves.
struct UnreachableCase {
    const char* what;
    std::string endpoint;  // empty: the raw backend's
    std::optional<std::vector<std::string>> raw;  // the raw backend's replies; nullopt: it never accepts
    std::string line;  // the one debug line, up to the client's reason
};

// Prefixes of the single debug line, naming the stage that failed. NotAUrl is compared whole; the
// other two are followed by the client's reason and error code.
const std::string AtTheLogin = "\nversion check ended: cloud unreachable during the login: ";
const std::string AtTheVersionRequest = "\nversion check ended: cloud unreachable during the version request: ";
const std::string NotAUrl = "\nversion check ended: the cloud endpoint is not a usable URL";

class VersionCheckUnreachable : public VersionCheck, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(VersionCheckUnreachable, LeavesOneLineSayingWhy) {
    const UnreachableCase& c = GetParam();
    std::optional<RawBackend> raw;
    // Only an empty endpoint gets a raw backend. It is declared outside the if, so it outlives the
    // chain.
    if (c.endpoint.empty()) raw.emplace(c.raw);
    UseEndpoint(raw ? raw->Endpoint() : c.endpoint);

    ASSERT_TRUE(Ends(StartVersionCheck()));

    std::string debug = Debug();
    if (c.line == NotAUrl) {
        EXPECT_EQ(debug, NotAUrl);
    } else {
        // The stage, then the client's reason and its error code.
        EXPECT_TRUE(std::regex_match(debug, std::regex(c.line + "[^\n]+ \\(error -?[1-9][0-9]*\\)"))) << debug;
    }
    // The line must carry none of the credentials, the session token, the host or the path. Each
    // fragment is checked on its own, so a failure names the one found.
    for (const char* secret : {"vjeahzjx0", "quarnel4", "Qm7vTz2LwR9xKp4NbH6sJd8FgY3cVa5Ue1WoXt0E",
                               "Zr5Ms5Ee0OmIn8Wu0Yp8Hw2Xq2Ev5Np2Ag3Sw3Og", "r:7f3e", "127.0.0.1", "kestrane-cloud", "/1/"})
        EXPECT_EQ(debug.find(secret), std::string::npos) << secret;
    EXPECT_EQ(StandardOutput(), "");
    EXPECT_EQ(DownloadsStarted(), 0u);
}

// In the cut-short case, the first connection gets a truncated login answer and fails at the
// login. In the hang-up case, the login is answered whole and the second connection is closed
// unanswered, so the stage is the version request.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, VersionCheckUnreachable,
    ::testing::Values(
        UnreachableCase{"connection refused over http", "http://127.0.0.1:1/cloud", {}, AtTheLogin},
        UnreachableCase{"connection refused over https", "https://127.0.0.1:1/cloud", {}, AtTheLogin},
        UnreachableCase{"name that does not resolve", "https://kestrane-cloud.invalid/parse", {}, AtTheLogin},
        // Takes the client's 30 s time-out.
        UnreachableCase{"backend that never answers", "", std::nullopt, AtTheLogin},
        UnreachableCase{"login answer cut short", "", std::vector<std::string>{HttpAnswer(LoginBody.substr(0, 10), LoginBody.size())},
                        AtTheLogin},
        UnreachableCase{"backend that hangs up on the version request", "",
                        std::vector<std::string>{HttpAnswer(LoginBody, LoginBody.size())}, AtTheVersionRequest},
        UnreachableCase{"endpoint that is not a URL", "not a url at all", {}, NotAUrl},
        UnreachableCase{"endpoint with an unknown scheme", "gopher://127.0.0.1:1/cloud", {}, NotAUrl}),
    testing::CaseName());

// The same https server, trusted or not: trusted, its 404 is a failed login;
// untrusted, the chain ends during the handshake with its one line.
TEST_F(VersionCheck, AnUntrustedCertificateEndsTheChainAtTheHandshake) {
    // One HTTPS server with a certificate from one CA. Trusting only an unrelated CA must fail the
    // handshake, leaving exactly one line that starts with AtTheLogin. Trusting the right CA then
    // reaches the server.
    auto served = Root() / "served";
    fs::create_directories(served);
    auto server = testing::MakeTestCertificates(Root() / "server-ca", "Kestrane test server CA");
    auto other = testing::MakeTestCertificates(Root() / "other-ca", "Kestrane unrelated CA");
    testing::LocalServer https(served, Root() / "server", &server);
    ASSERT_TRUE(https.Started());
    UseEndpoint(platform::ToUtf8(https.Url("cloud")));

    TrustOnly(other.ca);
    ASSERT_TRUE(Ends(StartVersionCheck()));
    std::string debug = Debug();
    EXPECT_EQ(debug.rfind(AtTheLogin, 0), 0u) << debug;
    EXPECT_EQ(std::count(debug.begin(), debug.end(), '\n'), 1) << debug;

    // Cleared so the second run's expectations see only its own line.
    ClearDebug();
    TrustOnly(server.ca);
    ASSERT_TRUE(Ends(StartVersionCheck()));
    EXPECT_EQ(Debug(), LoginFailed);
    EXPECT_EQ(StandardOutput(), "");
}

struct EndpointCase {
    const char* what;
    const char* configured;  // null: unset
    std::wstring expected;
};

class CloudEndpoint : public VersionCheck, public ::testing::WithParamInterface<EndpointCase> {};

// Unset or empty settings give the default, and a trailing slash is dropped, as the last case
// shows.
TEST_P(CloudEndpoint, ComesFromTheEnvironmentOrTheDefault) {
    if (GetParam().configured) UseEndpoint(GetParam().configured);
    EXPECT_EQ(platform::CloudEndpoint(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CloudEndpoint,
    ::testing::Values(EndpointCase{"unset", nullptr, L"https://cloud.kestrane.example/parse"},
                      EndpointCase{"empty", "", L"https://cloud.kestrane.example/parse"},
                      EndpointCase{"host and port", "http://127.0.0.1:8080", L"http://127.0.0.1:8080"},
                      EndpointCase{"path prefix with a trailing slash", "https://api.example.org/parse/",
                                   L"https://api.example.org/parse"}),
    testing::CaseName());

}  // namespace
}  // namespace kestrane
