/*
 * Keeps one process-wide State behind a mutex: a multimap of armed faults by call name and a list
 * of call records. FailCall arms faults, and ClearFaults drops them. InjectedFault and
 * RecordThenInjectedFault use them up by counting each call against every fault of that name.
 * RecordCall appends records only while recording is on. The atomic armed count mirrors the number
 * of faults, so while none is armed a seam call returns after one relaxed load and never takes the
 * lock.
 */
#include "platform/host/faults.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace host {
namespace {

// nth is the first failing call, 1-based; calls counts the calls of this name seen since the fault
// was armed; times == 0 means the fault never ends.
struct Fault {
    unsigned nth;
    std::uint32_t code;
    unsigned times;
    unsigned calls = 0;
};

struct State {
    std::mutex lock;
    std::multimap<std::string, Fault> faults;
    std::vector<CallRecord> calls;
};

State& FaultsAndRecords() {
    static State* state = new State;  // never destroyed: seam calls may run at exit
    return *state;
}

// The number of armed faults; only FailCall and ClearFaults set it, and zero lets callers skip the
// lock.
std::atomic<int> armed{0};
std::atomic<bool> recording{false};

}  // namespace

bool CanFail(std::string_view name) {
#define KESTRANE_HOST_CALL_MATCHES(known) name == #known ||
    // Each name in the two lists expands to `name == "Name" ||`, so the whole expression is a
    // chain of comparisons closed by false.
    return KESTRANE_HOST_CALLS(KESTRANE_HOST_CALL_MATCHES) KESTRANE_HOST_FAULT_POINTS(KESTRANE_HOST_CALL_MATCHES) false;
#undef KESTRANE_HOST_CALL_MATCHES
}

void FailCall(const std::string& call, unsigned nth, std::uint32_t code, unsigned times) {
    // A misspelt name would inject nothing and let the test pass for the wrong reason.
    if (!CanFail(call)) throw std::invalid_argument("no host call named \"" + call + "\" can be made to fail");
    std::lock_guard<std::mutex> guard(FaultsAndRecords().lock);
    // nth == 0 is taken as 1, so the very next call fails.
    FaultsAndRecords().faults.emplace(call, Fault{nth == 0 ? 1 : nth, code, times});
    armed.store(static_cast<int>(FaultsAndRecords().faults.size()));
}

void ClearFaults() {
    std::lock_guard<std::mutex> guard(FaultsAndRecords().lock);
    FaultsAndRecords().faults.clear();
    armed.store(0);
}

namespace {

// Called with the state locked.
std::optional<std::uint32_t> NextFault(State& state, CallName call) {
    auto range = state.faults.equal_range(call.text);
    std::optional<std::uint32_t> result;
    for (auto it = range.first; it != range.second; ++it) {
        Fault& f = it->second;
        unsigned n = ++f.calls;
        // Example: nth = 3, times = 2. Call 3 hits (3 >= 3, 3 < 5), call 4 hits (4 < 5), and call
        // 5 misses (5 < 5 is false).
        bool hit = n >= f.nth && (f.times == 0 || n < f.nth + f.times);
        // Every fault of this name advances its counter, even after one has hit. Equal keys keep
        // their insertion order in a multimap, so the earliest armed fault that hits gives the
        // code.
        if (hit && !result) result = f.code;
    }
    return result;
}

}  // namespace

std::optional<std::uint32_t> InjectedFault(CallName call) {
    // A relaxed load may miss a fault armed at this moment on another thread; such a fault takes
    // effect from a later call.
    if (armed.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::lock_guard<std::mutex> guard(FaultsAndRecords().lock);
    return NextFault(FaultsAndRecords(), call);
}

std::optional<std::uint32_t> RecordThenInjectedFault(CallName call, std::string args) {
    State& state = FaultsAndRecords();
    std::lock_guard<std::mutex> guard(state.lock);
    // The record is appended under the same lock as the fault lookup, so back() is this call's
    // record, even with other threads calling.
    state.calls.push_back({call.text, std::move(args), std::nullopt});
    if (armed.load(std::memory_order_relaxed) == 0) return std::nullopt;
    auto fault = NextFault(state, call);
    state.calls.back().injectedFault = fault;
    return fault;
}

void SetRecordCalls(bool on) { recording.store(on); }
bool RecordingCalls() { return recording.load(std::memory_order_relaxed); }

void RecordCall(CallName call, std::string args) {
    // Checked without the lock, so a call racing SetRecordCalls may or may not be recorded.
    if (!RecordingCalls()) return;
    std::lock_guard<std::mutex> guard(FaultsAndRecords().lock);
    FaultsAndRecords().calls.push_back({call.text, std::move(args), std::nullopt});
}

std::vector<CallRecord> RecordedCalls() {
    std::lock_guard<std::mutex> guard(FaultsAndRecords().lock);
    // Returns a copy taken under the lock, so later records never change what the caller holds.
    return FaultsAndRecords().calls;
}

std::vector<CallRecord> RecordedCalls(const std::string& call) {
    std::lock_guard<std::mutex> guard(FaultsAndRecords().lock);
    std::vector<CallRecord> out;
    for (const auto& c : FaultsAndRecords().calls)
        if (c.call == call) out.push_back(c);
    return out;
}

void ClearRecordedCalls() {
    std::lock_guard<std::mutex> guard(FaultsAndRecords().lock);
    FaultsAndRecords().calls.clear();
}

}  // namespace host
