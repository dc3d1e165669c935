// What every fuzz target shares: a host world of its own, and invariant
// checks that stop the run with a readable reason.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <chrono>

#include "platform/host/host_control.h"

namespace kestrane::fuzz {

// A broken invariant is a finding: libFuzzer keeps the input that caused it.
[[noreturn]] inline void Fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "\n%s:%d: invariant broken: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition, what)                                      \
    do {                                                                 \
        if (!(condition)) ::kestrane::fuzz::Fail(__FILE__, __LINE__, what); \
    } while (0)

// A host root of its own for this process, with drive C: in place; output
// the service writes is kept in memory, and sleeps return at once.
inline const std::filesystem::path& HostRoot() {
    static const std::filesystem::path root = [] {
        // In memory where the machine has it: inputs write files.
        // scripts/fuzz.sh names a scratch folder of its own and removes it after.
        const char* scratch = std::getenv("KESTRANE_FUZZ_SCRATCH");
        std::string base = scratch && *scratch ? scratch : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string made = base + "/kestrane-fuzz-XXXXXX";
        char* pattern = made.data();
        if (!mkdtemp(pattern)) Fail(__FILE__, __LINE__, "no temporary folder");
        setenv("KESTRANE_HOST_ROOT", pattern, 1);
        std::filesystem::create_directories(std::filesystem::path(pattern) / "drive_c");
        host::ResetWorld();
        host::CaptureDebugOutput(true);
        host::CaptureStandardOutput(true);
        host::SetInstantSleeps(true);
        return std::filesystem::path(pattern);
    }();
    return root;
}

// Waits until `condition` holds, at most `limit`; true if it held.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace kestrane::fuzz
