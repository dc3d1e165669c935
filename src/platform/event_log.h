// Event log family: the system event log, written under an event source.
//
// Contract (as on Windows):
// - RegisterEventSourceW opens a source by name on the local machine (server
//   null); null with the last error set on failure. The caller owns the
//   handle and closes it with DeregisterEventSource.
// - ReportEventW writes one entry: type, category, event identifier and the
//   insertion strings (raw data and user identity are accepted and ignored
//   on the host). FALSE with the last error set on failure; the entry is
//   whole or absent, never partial.
// - Any thread; entries of concurrent callers never interleave. None of these
//   block beyond the file system.
// On the host each entry is one JSON line appended to <root>/eventlog.jsonl:
// {"time","source","type","category","id","strings":[...]}, time in ISO 8601
// UTC with milliseconds, texts in UTF-8.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::DeregisterEventSource;
using ::RegisterEventSourceW;
using ::ReportEventW;
}  // namespace platform
#else
#include "platform/host/service_manager/event_log_types.h"

namespace platform {
HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid,
                  WORD numStrings, DWORD dataSize, LPCWSTR* strings, LPVOID rawData);
BOOL DeregisterEventSource(HANDLE eventLog);
}  // namespace platform
#endif
