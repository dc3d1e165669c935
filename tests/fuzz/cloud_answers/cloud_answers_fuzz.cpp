// The cloud's answers to the login and to the version request: any status,
// content type and body. The chain goes on only on a well-formed answer (a
// JSON object whose "sessionToken", or "result"."url", is a string) and
// otherwise ends quietly: no exception escapes its stage but the client's
// complaints about the answer, which the chain observes, and nothing is said
// but the failure lines.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "update/version_check.h"

namespace {

using web::http::http_response;

// What cpprest itself makes of the body: the string at `path`, if any.
bool StringAt(const std::string& body, const char* outer, const char* inner) {
    try {
        web::json::value v = web::json::value::parse(utility::conversions::to_string_t(body));
        web::json::value* at = &v;
        for (const char* key : {outer, inner}) {
            if (!key) break;
            if (!at->is_object() || !at->has_field(utility::conversions::to_string_t(key))) return false;
            at = &at->at(utility::conversions::to_string_t(key));
        }
        return at->is_string();
    } catch (const std::exception&) {
        return false;
    }
}

// Whether the answer's URL is one the service fetches: http or https.
bool FetchableAt(const std::string& body) {
    if (!StringAt(body, "result", "url")) return false;
    std::string url = utility::conversions::to_utf8string(
        web::json::value::parse(utility::conversions::to_string_t(body)).at(utility::conversions::to_string_t("result")).at(utility::conversions::to_string_t("url")).as_string());
    for (const std::string prefix : {"http://", "https://"}) {
        if (url.size() <= prefix.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(url[i])) == prefix[i];
        if (same) return true;
    }
    return false;
}

std::size_t Downloads() { return host::RecordedCalls("URLDownloadToFileW").size(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestrane::fuzz::HostRoot();
    // A port nobody listens on: a version request that goes out fails at once.
    setenv("KESTRANE_CLOUD_ENDPOINT", "http://127.0.0.1:9", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    static const web::http::status_code statuses[] = {200, 200, 200, 201, 204, 301, 400, 401, 404, 500};
    static const char* const types[] = {"application/json", "application/json; charset=utf-8", "text/plain",
                                        "", "text/javascript", "application/octet-stream"};
    bool login = input.ConsumeBool();
    web::http::status_code status = input.ConsumeBool() ? statuses[input.ConsumeIntegralInRange<int>(0, 9)]
                                                         : input.ConsumeIntegral<std::uint16_t>();
    std::string type = types[input.ConsumeIntegralInRange<int>(0, 5)];
    std::string body = input.ConsumeRemainingBytesAsString();

    http_response response(status);
    response.set_body(utility::conversions::to_string_t(body), utility::conversions::to_string_t(type));
    if (type.empty()) response.headers().remove(web::http::header_names::content_type);

    host::ResetWorld();
    host::SetRecordCalls(true);
    // Every download fails before it starts, so a URL from the answer is only
    // recorded, never fetched.
    host::FailCall("URLDownloadToFileW", 1, 0x80004005u, 0);
    host::ClearCapturedDebugOutput();
    host::CaptureStandardOutput(true);

    const bool json = type.rfind("application/json", 0) == 0;
    if (login) {
        try {
            pplx::task_from_result(response).then(kestrane::RequestLatestVersion).wait();
        } catch (const std::exception&) {
            // What the stage threw; the chain's last continuation observes it.
        }
        std::string said = host::CapturedDebugOutput();
        bool wentOn = said.find("during the version request") != std::string::npos;
        if (status != 200) {
            FUZZ_CHECK(said == "\nlogin failed", "a refused login said " + said);
        } else {
            FUZZ_CHECK(!wentOn || StringAt(body, "sessionToken", nullptr),
                       "went on without a session token string: " + body);
            FUZZ_CHECK(wentOn || !json || !StringAt(body, "sessionToken", nullptr),
                       "stopped at a well-formed login answer: " + body + " said " + said);
            FUZZ_CHECK(wentOn || said.empty(), "a malformed login answer was not ended quietly: " + said);
        }
    } else {
        try {
            FUZZ_CHECK(kestrane::HandleVersionResponse(response) == 0, "the version answer's result is not 0");
        } catch (const std::exception&) {
            // What the stage threw (a JSON, HTTP or text-conversion error);
            // the chain's last continuation observes it.
        }
        bool wentOn = Downloads() == 1;
        FUZZ_CHECK(Downloads() <= 1, "the bundle was asked for more than once");
        if (status != 200) {
            FUZZ_CHECK(!wentOn, "downloaded after a failed version request");
            FUZZ_CHECK(host::CapturedDebugOutput() == "\nPARSE HTTP REQUEST FAIL %d %",
                       "a failed version request said " + host::CapturedDebugOutput());
        } else {
            FUZZ_CHECK(!wentOn || FetchableAt(body), "downloaded without an http(s) URL string: " + body);
            FUZZ_CHECK(wentOn || !json || !FetchableAt(body), "stopped at a well-formed version answer: " + body);
        }
    }
    host::SetRecordCalls(false);
    return 0;
}
