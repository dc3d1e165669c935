// Fault injection and the record of platform calls, for tests of the logic.
// Every seam call of the host layer asks InjectedFault first and records
// itself; both cost one atomic load while unused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The nth call (1-based, counted from now) of `call` fails with `code` (a
// Win32 code, or an HRESULT for the GATT calls); so do the `times` - 1 calls
// after it. times == 0: every call from the nth on.
void FailCall(const std::string& call, unsigned nth, std::uint32_t code, unsigned times = 1);
void ClearFaults();
std::optional<std::uint32_t> InjectedFault(const char* call);

struct CallRecord {
    std::string call;
    std::string args;
};
void SetRecordCalls(bool on);
bool RecordingCalls();
void RecordCall(const char* call, std::string args);
std::vector<CallRecord> RecordedCalls();
std::vector<CallRecord> RecordedCalls(const std::string& call);
void ClearRecordedCalls();

}  // namespace host
