// URL download family: fetch a resource into a file.
//
// Contract:
// - URLDownloadToFileW(caller, url, fileName, reserved, callback) fetches the
//   resource at `url` and writes it to the file `fileName` (a fixed Windows
//   path, mapped as NativePath maps it), replacing the file. It is
//   synchronous: it blocks the calling thread until the transfer has ended.
//   Any thread may call it, several at once.
// - S_OK (0) once the whole resource is in the file. Otherwise a failure
//   HRESULT, and the file is as it was before the call: the host downloads
//   into a temporary file in the same folder and renames it over the target
//   only when the transfer is complete. Two downloads to the same file leave
//   one of them whole.
// - Host: http, https and file URLs (a file URL names a host path); redirects
//   among http and https are followed. SSL_CERT_FILE, when set, names the
//   certificates trusted for https. A connection must open within 30 s and
//   a transfer that moves no byte for 60 s fails, so a call never hangs for
//   good. `caller` is ignored; `reserved` must be 0 and `callback` null
//   (progress is not reported), else E_INVALIDARG.
// - Host failure codes:
//     INET_E_INVALID_URL          the URL cannot be parsed
//     INET_E_UNKNOWN_PROTOCOL     a scheme other than http, https or file
//     INET_E_RESOURCE_NOT_FOUND   host name unknown, HTTP 404 or 410, no such
//                                 file behind a file URL
//     INET_E_CANNOT_CONNECT       connection refused or unreachable
//     INET_E_CONNECTION_TIMEOUT   no connection or no progress in time
//     INET_E_INVALID_CERTIFICATE  the server's certificate is not trusted
//     INET_E_SECURITY_PROBLEM     any other TLS failure
//     INET_E_AUTHENTICATION_REQUIRED  HTTP 401 or 407
//     INET_E_REDIRECT_FAILED      too many redirects, or one to another scheme
//     INET_E_DOWNLOAD_FAILURE     any other HTTP status outside 2xx, a
//                                 transfer cut short, anything else
//     HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED /
//       ERROR_DISK_FULL / ERROR_GEN_FAILURE)  the file cannot be written
//     E_OUTOFMEMORY, E_INVALIDARG
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
#include <urlmon.h>
namespace platform {
using ::URLDownloadToFileW;
}
#else
#include "platform/host/url_download_types.h"

namespace platform {
HRESULT URLDownloadToFileW(LPUNKNOWN caller, LPCWSTR url, LPCWSTR fileName, DWORD reserved,
                           LPBINDSTATUSCALLBACK callback);
}  // namespace platform
#endif
