// The event log: one JSON line per entry in <root>/eventlog.jsonl.
#include "platform/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/host/error_maps.h"
#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/host/handles.h"
#include "platform/host/host_root.h"
#include "platform/host/journal.h"
#include "platform/host/posix_io.h"
#include "platform/host/service_manager/service_manager.h"
#include "platform/last_error.h"
#include "platform/text.h"

namespace host {
namespace {

using nlohmann::json;

// A handle object holding only the source name given at registration; ReportEventW stamps that
// name on each entry it writes through the handle.
struct EventSource : HandleObject {
    std::wstring name;
};

// One lock serializes appends and whole-file reads within this process, so a reader here never
// sees a line another thread is still appending.
std::mutex& LogLock() {
    static auto* lock = new std::mutex;  // never destroyed: entries may be written at exit
    return *lock;
}

std::filesystem::path LogPath() { return HostRoot() / "eventlog.jsonl"; }

// Formats the time as YYYY-MM-DDTHH:MM:SS.mmmZ in UTC; the milliseconds are the epoch count modulo
// 1000, so a count ending in 4123 gives ".123".
std::string UtcNow() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

// Appends one complete line under the log lock and returns a Win32 code. The root is created first
// so the first entry on a fresh host can be written.
DWORD AppendLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(LogLock());
    std::error_code ignored;
    MakeDirectories(HostRoot(), ignored);
    UniqueFd fd(::open(LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // An existing file keeps its old mode through open, so fchmod makes it owner-only either way.
    if (fd.valid()) ::fchmod(fd.get(), 0600);
    // The root was just made: a name missing now is a folder on the way to it.
    if (!fd.valid()) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno);
    // A false from WriteAll becomes ERROR_GEN_FAILURE, and errno is not kept.
    return WriteAll(fd.get(), line) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

}  // namespace

// Reads the entries back in file order. A missing file yields an empty list. Lines that are not
// JSON objects, such as a cut-off line, are skipped. Missing fields default to empty or zero, and
// non-string items in "strings" are dropped.
std::vector<EventLogEntry> EventLogEntries() {
    std::lock_guard<std::mutex> guard(LogLock());
    std::vector<EventLogEntry> entries;
    std::ifstream in(LogPath());
    std::string line;
    while (std::getline(in, line)) {
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        EventLogEntry e;
        e.time = j.value("time", "");
        e.source = j.value("source", "");
        e.type = j.value("type", WORD{0});
        e.category = j.value("category", WORD{0});
        e.id = j.value("id", DWORD{0});
        for (const auto& s : j.value("strings", json::array()))
            if (s.is_string()) e.strings.push_back(s.get<std::string>());
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace host

namespace platform {

HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName) {
    // When EnterCall yields an error code, the call fails with it before any argument is checked.
    if (auto fault = host::EnterCall(host::call::RegisterEventSourceW, uncServerName, sourceName)) {
        SetLastError(*fault);
        return nullptr;
    }
    // The source name is not looked up anywhere, so any non-empty name gets a handle.
    if ((uncServerName && *uncServerName) || !sourceName || !*sourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);  // only the local machine is served here
        return nullptr;
    }
    auto source = std::make_shared<host::EventSource>();
    source->name = sourceName;
    return host::AddHandle(std::move(source));
}

// userSid is passed only to EnterCall. rawData is checked against dataSize but never stored.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData) {
    if (auto fault = host::EnterCall(host::call::ReportEventW, eventLog, type, category, eventId,
                                     static_cast<const void*>(userSid), numStrings, dataSize,
                                     static_cast<const void*>(rawData))) {
        SetLastError(*fault);
        return FALSE;
    }
    auto source = host::FindHandleAs<host::EventSource>(eventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((numStrings > 0 && !strings) || (dataSize > 0 && !rawData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    nlohmann::ordered_json texts = nlohmann::ordered_json::array();
    // A null pointer becomes an empty string, so the entry always holds exactly numStrings
    // strings.
    for (WORD i = 0; i < numStrings; ++i) texts.push_back(strings[i] ? ToUtf8(strings[i]) : std::string());
    nlohmann::ordered_json entry = {{"time", host::UtcNow()},
                            {"source", ToUtf8(source->name)},
                            {"type", type},
                            {"category", category},
                            {"id", eventId},
                            {"strings", std::move(texts)}};
    // When standard error is the journal, a copy goes there as "source: s1 s2". It uses syslog
    // priority err for error events, info for information events, and warning for any other type.
    // This copy is sent even if the file append below then fails.
    if (host::StandardErrorIsJournal()) {
        std::string text = ToUtf8(source->name) + ":";
        for (const auto& t : entry["strings"]) text += " " + t.get<std::string>();
        host::JournalLines(type == EVENTLOG_ERROR_TYPE ? 3 : type == EVENTLOG_INFORMATION_TYPE ? 6 : 4, text);
    }
    // With dump(-1) the entry stays on one line. The replace handler substitutes invalid UTF-8
    // instead of throwing, so a bad string cannot abort the report.
    DWORD error = host::AppendLine(entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    if (auto fault = host::EnterCall(host::call::DeregisterEventSource, eventLog)) {
        SetLastError(*fault);
        return FALSE;
    }
    // The type is checked before removal, so a handle of another kind is rejected with
    // ERROR_INVALID_HANDLE and stays open.
    if (!host::FindHandleAs<host::EventSource>(eventLog) || !host::RemoveHandle(eventLog)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform
