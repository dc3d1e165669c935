// Fault injection and the record of platform calls, for tests of the logic.
// Every seam call of the host layer enters through EnterCall (call_entry.h):
// it records itself, then asks for a fault; both cost one atomic load while
// unused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/calls.h"

namespace host {

// The nth call (1-based, counted from now) of `call` fails with `code` (a
// Win32 code, or an HRESULT for the GATT calls); so do the `times` - 1 calls
// after it. times == 0: every call from the nth on. Throws
// std::invalid_argument when the host has no call of that name that can fail.
void FailCall(const std::string& call, unsigned nth, std::uint32_t code, unsigned times = 1);
void ClearFaults();
std::optional<std::uint32_t> InjectedFault(CallName call);
// Records the call (when recording), then asks for a fault for it; the
// record says whether one failed it. One step, so a record and its fault
// never part.
std::optional<std::uint32_t> RecordThenInjectedFault(CallName call, std::string args);

struct CallRecord {
    std::string call;
    std::string args;
    // The code an injected fault failed this call with; none when the call
    // went on to do its work.
    std::optional<std::uint32_t> injectedFault;
};
void SetRecordCalls(bool on);
bool RecordingCalls();
void RecordCall(CallName call, std::string args);
std::vector<CallRecord> RecordedCalls();
std::vector<CallRecord> RecordedCalls(const std::string& call);
void ClearRecordedCalls();

}  // namespace host
