// The subscribers' side of fanout_bench: plain sockets, apart from the
// service's headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bench {

constexpr std::size_t FrameSize = 14;

// Steady-clock nanoseconds, as stamped in the frames.
inline std::uint64_t Now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// `withStalled`: one more subscriber, connected first, that never reads.
int Client(int count, double seconds, bool gapsAllowed, bool withStalled);
int Idle(int count);

}  // namespace bench
