// The one way into a host call: record it (when recording), then ask for an
// injected fault, in that order for every family, so a call that a fault
// fails still shows in the record.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/host/calls.h"
#include "platform/host/faults.h"
#include "platform/host/format.h"

namespace host {

// The injected fault's code, if this call is to fail.
template <typename... Arguments>
std::optional<std::uint32_t> EnterCall(CallName call, const Arguments&... arguments) {
    if (RecordingCalls()) return RecordThenInjectedFault(call, Args(arguments...));
    return InjectedFault(call);
}

// For the calls that cannot fail.
template <typename... Arguments>
void EnterRecordOnlyCall(CallName call, const Arguments&... arguments) {
    if (RecordingCalls()) RecordCall(call, Args(arguments...));
}

}  // namespace host
