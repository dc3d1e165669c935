// The cloud version check: log in to the backend with the fixed user, ask the
// cloud function for the latest bundle of the "dev" channel and hand its URL
// to DownloadAndExtractBundle. The chain runs on cpprest's task threads; the
// caller only starts it.
//
// The backend's endpoint comes from platform::CloudEndpoint()
// (platform/cloud_endpoint.h): $KESTRANE_CLOUD_ENDPOINT on the host, the
// service's "CloudEndpoint" parameter on Windows, else
// "https://cloud.kestrane.example/parse". Client settings (time-outs, proxy,
// certificate checks) are cpprest's defaults; on the host the certificates
// trusted are OpenSSL's defaults, which SSL_CERT_FILE overrides.
//
// A failure below HTTP (no connection, name resolution, TLS, time-out) ends
// the chain with one debug line saying which request could not reach the
// cloud and why; so does an endpoint that is not a URL. A body that is not
// JSON and a missing or non-string "sessionToken", "result" or "url" end it
// quietly. Either way the exception is observed by the chain's last
// continuation, so it can never end the process.
#pragma once

#include <cpprest/http_client.h>

namespace kestrane {

// Sends the login request and returns at once, keeping no reference to the
// chain. The task returned completes when the whole chain has ended (the
// bundle extracted, or the chain stopped at a failure) and never holds an
// exception: the service drops it, tests wait on it to know the chain is over.
pplx::task<void> StartVersionCheck();

// Continuation of the login response. On status 200 sends the version request
// with the session token; on any other status writes "\nlogin failed" and the
// chain ends. The task returned is the rest of the chain (already done when
// the chain ends here); it never holds an exception.
pplx::task<void> RequestLatestVersion(web::http::http_response response);

// Continuation of the version response: on status 200 downloads and extracts
// the bundle at result.url on this thread, otherwise writes the failure line
// and the response body. Always 0.
int HandleVersionResponse(web::http::http_response response);

}  // namespace kestrane
