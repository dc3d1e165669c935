// Waiting for the endpoints' background threads, and looking at their lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "net/client_list.h"

namespace kestrane::testing {

// Polls `condition` until it holds or `timeout` passes; true if it held.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The listed entries. A pointer stays good only while that entry's connection
// is not released: released entries are freed soon after.
inline std::vector<ClientEntry*> Entries(ClientList& list) {
    std::vector<ClientEntry*> out;
    list.ForEach([&](ClientEntry& e) { out.push_back(&e); });
    return out;
}

// What a walk sees of each listed entry, copied: safe to keep across releases.
struct Listed {
    SOCKET socket;
    std::uint32_t active;
    bool open;
};

inline std::vector<Listed> Snapshot(ClientList& list) {
    std::vector<Listed> out;
    list.ForEach([&](ClientEntry& e) { out.push_back({e.Socket, e.Active.load(), e.Open()}); });
    return out;
}

inline std::size_t ActiveCount(ClientList& list) {
    std::size_t n = 0;
    list.ForEach([&](ClientEntry& e) { n += e.Active.load() != 0; });
    return n;
}

}  // namespace kestrane::testing
