/*
 * Downloads a URL to a file with libcurl under the URLDownloadToFileW signature and reports
 * results as HRESULTs. A write callback streams the body into a hidden temporary file beside the
 * target. The file is renamed over the target only after the transfer and the HTTP status both
 * succeed; on any earlier return the TempFile destructor removes it. libcurl is set up once per
 * process, each download owns an easy handle that is released on every return, and errno, libcurl
 * codes and HTTP status each have their own mapping to an HRESULT.
 */
#include "platform/url_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/host/error_maps.h"
#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/host/posix_io.h"
#include "platform/text.h"

namespace host {
namespace {

constexpr long ConnectTimeoutSeconds = 30;
// Used with a low-speed limit of 1 byte per second, so a transfer that stalls this long ends as a
// timeout.
constexpr long StallSeconds = 60;

// The target's folder is the part of the path that can be missing here.
HRESULT FromErrno(int error) {
    if (error == ENOENT) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    return HresultFromErrno(error);
}

// Any code not listed becomes INET_E_DOWNLOAD_FAILURE.
HRESULT FromCurl(CURLcode code) {
    switch (code) {
        case CURLE_URL_MALFORMAT: return INET_E_INVALID_URL;
        case CURLE_UNSUPPORTED_PROTOCOL: return INET_E_UNKNOWN_PROTOCOL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_FILE_COULDNT_READ_FILE: return INET_E_RESOURCE_NOT_FOUND;
        case CURLE_COULDNT_CONNECT: return INET_E_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT: return INET_E_CONNECTION_TIMEOUT;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR: return INET_E_INVALID_CERTIFICATE;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED: return INET_E_SECURITY_PROBLEM;
        case CURLE_TOO_MANY_REDIRECTS: return INET_E_REDIRECT_FAILED;
        case CURLE_OUT_OF_MEMORY: return E_OUTOFMEMORY;
        default: return INET_E_DOWNLOAD_FAILURE;
    }
}

HRESULT FromHttpStatus(long status) {
    switch (status) {
        case 401:
        case 407: return INET_E_AUTHENTICATION_REQUIRED;
        case 404:
        case 410: return INET_E_RESOURCE_NOT_FOUND;
        // A 3xx reaching here is a redirect that was not followed. For example, 302 gives
        // INET_E_REDIRECT_FAILED, and 500 gives INET_E_DOWNLOAD_FAILURE.
        default: return status >= 300 && status < 400 ? INET_E_REDIRECT_FAILED : INET_E_DOWNLOAD_FAILURE;
    }
}

// libcurl's global set-up is not safe to race; the process keeps it.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

// The download lands here first, next to its target, so that a failed
// transfer never replaces a good older file and the rename is atomic.
class TempFile {
public:
    explicit TempFile(const std::filesystem::path& target) {
        // For target /d/a.bin the pattern is /d/.a.bin.download-XXXXXX. mkostemp replaces the Xs
        // in place, which is why the path is saved only afterwards.
        std::string pattern =
            (target.parent_path() / ("." + target.filename().string() + ".download-XXXXXX")).string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) {
            // A missing folder shows up here as ENOENT, which FromErrno maps to
            // ERROR_PATH_NOT_FOUND.
            error_ = errno;
            return;
        }
        // The path is set only on success, so the destructor never unlinks the bare pattern.
        path_ = pattern;
        ::fchmod(fd_, 0644);  // mkostemp's 0600 would be odd for a downloaded file
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // False when the file never opened or a write has already failed.
    bool Ok() const { return fd_ >= 0 && error_ == 0; }
    int Error() const { return error_; }

    bool Write(const char* data, std::size_t size) {
        if (WriteAll(fd_, std::string_view(data, size))) return true;
        // errno is kept so Download can report the disk error instead of libcurl's generic write
        // error.
        error_ = errno;
        return false;
    }

    // Closes the file and renames it over the target; 0 or an errno value.
    int CommitTo(const std::filesystem::path& target) {
        // The descriptor is taken out first so the destructor never closes it twice. If close or
        // rename fails, `path_` stays set and the destructor removes the temporary file.
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return errno;
        if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
        path_.clear();
        return 0;
    }

private:
    int fd_ = -1;
    int error_ = 0;
    std::string path_;
};

std::size_t WriteToTemp(char* data, std::size_t size, std::size_t count, void* user) {
    auto* file = static_cast<TempFile*>(user);
    // Returning less than size * count makes libcurl stop with CURLE_WRITE_ERROR.
    return file->Write(data, size * count) ? size * count : 0;
}

HRESULT Download(const std::string& url, const std::filesystem::path& target) {
    TempFile temp(target);
    if (!temp.Ok()) return FromErrno(temp.Error());

    InitCurlOnce();
    Easy easy(curl_easy_init());
    if (!easy) return E_OUTOFMEMORY;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Only http, https and file URLs are fetched, and redirects may lead only to http or https, so
    // a redirect can never reach a local file.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its timeouts in this multi-threaded process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, ConnectTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, StallSeconds);
    // libcurl ignores SSL_CERT_FILE; the rest of the process honours it.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteToTemp);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &temp);

    CURLcode result = curl_easy_perform(e);
    // The real errno from the temporary file is preferred over libcurl's write error.
    if (result == CURLE_WRITE_ERROR && temp.Error() != 0) return FromErrno(temp.Error());
    if (result == CURLE_UNSUPPORTED_PROTOCOL) {
        // A redirect to a scheme outside the list fails the same way a URL does.
        long redirects = 0;
        curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
        if (redirects > 0) return INET_E_REDIRECT_FAILED;
    }
    if (result != CURLE_OK) return FromCurl(result);

    long status = 0;  // stays 0 for file URLs
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // A non-2xx status fails even though the transfer itself succeeded. For example, 404 gives
    // INET_E_RESOURCE_NOT_FOUND, the temporary file is removed and the target is left untouched.
    if (status != 0 && (status < 200 || status > 299)) return FromHttpStatus(status);

    if (int error = temp.CommitTo(target); error != 0) return FromErrno(error);
    return S_OK;
}

}  // namespace
}  // namespace host

namespace platform {

HRESULT URLDownloadToFileW(LPUNKNOWN caller, LPCWSTR url, LPCWSTR fileName, DWORD reserved,
                           LPBINDSTATUSCALLBACK callback) {
    if (auto fault = host::EnterCall(host::call::URLDownloadToFileW, static_cast<const void*>(caller), url, fileName,
                                     reserved, static_cast<const void*>(callback)))
        return static_cast<HRESULT>(*fault);
    // Only the plain form is accepted: `reserved` must be 0 and the callback null. `caller` is not
    // used.
    if (!url || !fileName || !*fileName || reserved != 0 || callback) return E_INVALIDARG;
    // Text conversion and path building can throw bad_alloc, which becomes E_OUTOFMEMORY.
    try {
        return host::Download(ToUtf8(url), NativePath(fileName));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace platform
