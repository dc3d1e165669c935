#include "platform/host/faults.h"

#include <atomic>
#include <map>
#include <mutex>

namespace host {
namespace {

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

State& S() {
    static State* state = new State;  // never destroyed: seam calls may run at exit
    return *state;
}

std::atomic<int> armed{0};
std::atomic<bool> recording{false};

}  // namespace

void FailCall(const std::string& call, unsigned nth, std::uint32_t code, unsigned times) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().faults.emplace(call, Fault{nth == 0 ? 1 : nth, code, times});
    armed.store(static_cast<int>(S().faults.size()));
}

void ClearFaults() {
    std::lock_guard<std::mutex> guard(S().lock);
    S().faults.clear();
    armed.store(0);
}

std::optional<std::uint32_t> InjectedFault(const char* call) {
    if (armed.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::lock_guard<std::mutex> guard(S().lock);
    auto range = S().faults.equal_range(call);
    std::optional<std::uint32_t> result;
    for (auto it = range.first; it != range.second; ++it) {
        Fault& f = it->second;
        unsigned n = ++f.calls;
        bool hit = n >= f.nth && (f.times == 0 || n < f.nth + f.times);
        if (hit && !result) result = f.code;
    }
    return result;
}

void SetRecordCalls(bool on) { recording.store(on); }
bool RecordingCalls() { return recording.load(std::memory_order_relaxed); }

void RecordCall(const char* call, std::string args) {
    if (!RecordingCalls()) return;
    std::lock_guard<std::mutex> guard(S().lock);
    S().calls.push_back({call, std::move(args)});
}

std::vector<CallRecord> RecordedCalls() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().calls;
}

std::vector<CallRecord> RecordedCalls(const std::string& call) {
    std::lock_guard<std::mutex> guard(S().lock);
    std::vector<CallRecord> out;
    for (const auto& c : S().calls)
        if (c.call == call) out.push_back(c);
    return out;
}

void ClearRecordedCalls() {
    std::lock_guard<std::mutex> guard(S().lock);
    S().calls.clear();
}

}  // namespace host
