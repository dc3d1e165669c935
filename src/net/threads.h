// Threads of the endpoints: detached, they run until their connection or
// listener ends and are never waited for.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace kestrane {

// False when the system has no thread to give; the body then never runs.
template <typename Body>
bool StartDetached(Body&& body) {
    try {
        std::thread(std::forward<Body>(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace kestrane
