#include "update/version_check.h"

#if !defined(_WIN32)
#include <openssl/crypto.h>
#endif

#include <mutex>
#include <string>

#include "platform/cloud_endpoint.h"
#include "platform/debug_output.h"
#include "platform/standard_output.h"
#include "platform/text.h"
#include "update/bundle.h"

namespace kestrane {
namespace {

using web::http::http_request;
using web::http::http_response;
using web::http::methods;
using web::http::status_codes;
using web::http::client::http_client;

// utility::string_t is wide on Windows and UTF-8 elsewhere; _XPLATSTR and
// these conversions keep the literals and the service's wide text right on
// both. (cpprest's short U() is turned off: it breaks other headers' templates.)
utility::string_t Endpoint() { return utility::conversions::to_string_t(platform::ToUtf8(platform::CloudEndpoint())); }

std::wstring Wide(const utility::string_t& text) {
    return platform::FromUtf8(utility::conversions::to_utf8string(text));
}

const utility::char_t* const LoginResource = _XPLATSTR("/1/login?username=vjeahzjx0&password=quarnel4");
const utility::char_t* const VersionResource = _XPLATSTR("/1/functions/getLatestVersionInfo");
const utility::char_t* const ApplicationId = _XPLATSTR("Qm7vTz2LwR9xKp4NbH6sJd8FgY3cVa5Ue1WoXt0E");
const utility::char_t* const RestApiKey = _XPLATSTR("Zr4Hn8Bq2MxLk7Tw9Pv3Gd6Ys1Jc5Nf0Ra8We2Ku");
const utility::char_t* const ReleaseChannel = _XPLATSTR("dev");

// Says that the cloud could not be reached, with the client's own words for
// why; they name neither the URL (it holds the login) nor any key.
void LogUnreachable(const wchar_t* request, const web::http::http_exception& failure) {
    std::wstring line = std::wstring(L"\nversion check ended: cloud unreachable during the ") + request + L": " +
                        platform::FromUtf8(failure.what()) + L" (error " +
                        std::to_wstring(failure.error_code().value()) + L")";
    platform::OutputDebugStringW(line.c_str());
}

// Ends a stage of the chain: whatever it threw is observed here, since an
// exception left unobserved in a task terminates the process. A failure
// below HTTP (connection, name resolution, TLS, time-out) carries the
// transport's error code and leaves one line; the client's complaints about
// an answer (a body that is not JSON) carry none and end the chain quietly.
template <typename Result>
pplx::task<void> EndQuietly(const pplx::task<Result>& stage, const wchar_t* request) {
    return stage.then([request](const pplx::task<Result>& ended) {
        try {
            ended.get();
        } catch (const web::http::http_exception& failure) {
            if (failure.error_code()) LogUnreachable(request, failure);
        } catch (...) {
        }
    });
}

// cpprest's threads may still be closing a TLS connection when the process
// ends; OpenSSL's clean-up at exit would free its locks under them. Its
// globals live as long as the process instead, like the service's own.
// (On Windows cpprest uses WinHTTP, without OpenSSL.)
void KeepOpenSslToTheEnd() {
#if !defined(_WIN32)
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
#endif
}

}  // namespace

pplx::task<void> StartVersionCheck() {
    KeepOpenSslToTheEnd();
    pplx::task<http_response> login;
    try {
        http_client client(web::uri(Endpoint() + LoginResource));
        http_request request(methods::GET);
        request.headers().add(_XPLATSTR("X-Parse-Application-Id"), ApplicationId);
        request.headers().add(_XPLATSTR("X-Parse-REST-API-Key"), RestApiKey);
        login = client.request(request);
    } catch (...) {
        // An endpoint that is not a URL fails here, before any task exists.
        platform::OutputDebugStringW(L"\nversion check ended: the cloud endpoint is not a usable URL");
        return pplx::task_from_result();
    }
    return EndQuietly(login.then(RequestLatestVersion), L"login");
}

pplx::task<void> RequestLatestVersion(http_response response) {
    if (response.status_code() != status_codes::OK) {
        platform::OutputDebugStringW(L"\nlogin failed");
        return pplx::task_from_result();
    }
    utility::string_t sessionToken = response.extract_json().get().at(_XPLATSTR("sessionToken")).as_string();

    http_client client(web::uri(Endpoint() + VersionResource));
    http_request request(methods::POST);
    request.headers().add(_XPLATSTR("X-Parse-Application-Id"), ApplicationId);
    request.headers().add(_XPLATSTR("X-Parse-REST-API-Key"), RestApiKey);
    request.headers().add(_XPLATSTR("Content-Type"), _XPLATSTR("application/json"));
    request.headers().add(_XPLATSTR("X-Parse-Session-Token"), sessionToken);
    web::json::value body = web::json::value::object();
    body[_XPLATSTR("channel")] = web::json::value::string(ReleaseChannel);
    request.set_body(body);
    return EndQuietly(client.request(request).then(HandleVersionResponse), L"version request");
}

int HandleVersionResponse(http_response response) {
    if (response.status_code() == status_codes::OK) {
        platform::OutputDebugStringW(L"\nPARSE RESPONSE OK ");
        web::json::value body = response.extract_json().get();
        utility::string_t url = body.at(_XPLATSTR("result")).at(_XPLATSTR("url")).as_string();
        DownloadAndExtractBundle(Wide(url));
        return 0;
    }
    platform::OutputDebugStringW(L"\nPARSE HTTP REQUEST FAIL %d %");
    platform::WriteStandardOutput(utility::conversions::to_utf8string(response.extract_string().get()));
    return 0;
}

}  // namespace kestrane
