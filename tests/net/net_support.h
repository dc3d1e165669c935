// Waiting for the endpoints' background threads, and looking at their lists.
#pragma once

#include <chrono>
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

inline std::vector<ClientEntry*> Entries(ClientList& list) {
    std::vector<ClientEntry*> out;
    list.ForEach([&](ClientEntry& e) { out.push_back(&e); });
    return out;
}

}  // namespace kestrane::testing
