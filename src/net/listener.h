// The set-up and accept loop the three listeners share.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>
#include <optional>
#include <utility>

#include "platform/owned.h"
#include "platform/sockets.h"

namespace kestrane {

struct SocketTraits {
    using Value = SOCKET;
    static Value Empty() { return INVALID_SOCKET; }
    static bool Valid(Value v) { return v != INVALID_SOCKET; }
    static void Close(Value v) { platform::closesocket(v); }
};
using UniqueSocket = platform::Owned<SocketTraits>;

struct AddressListTraits {
    using Value = PADDRINFOA;
    static Value Empty() { return nullptr; }
    static bool Valid(Value v) { return v != nullptr; }
    static void Close(Value v) { platform::freeaddrinfo(v); }
};
using AddressList = platform::Owned<AddressListTraits>;

// One start of the socket layer, stopped when the owner lets go.
class SocketLayer {
public:
    SocketLayer() = default;
    explicit SocketLayer(bool started) : started_(started) {}
    SocketLayer(SocketLayer&& other) noexcept : started_(std::exchange(other.started_, false)) {}
    SocketLayer& operator=(SocketLayer&&) = delete;
    ~SocketLayer() { Stop(); }
    void Stop() {
        if (std::exchange(started_, false)) platform::WSACleanup();
    }

private:
    bool started_ = false;
};

// A socket listening at one port on the configured listening address, or,
// when none is configured, on `unconfiguredHost` (numeric IPv4 text; null:
// every local IPv4 address).
class Listener {
public:
    // Starts the socket layer and sets up the listening socket. On failure
    // logs the step's line, undoes what was made in order and returns nothing.
    static std::optional<Listener> SetUp(const char* port, const char* unconfiguredHost = nullptr);

    // The next accepted connection. Failures that say nothing about the
    // listener (a client that reset before it was accepted, descriptors or
    // buffers running out for a moment) are logged and waited out (running
    // out is logged once until an accept succeeds again); any other
    // failure returns INVALID_SOCKET, after which only EndAfterFailedAccept
    // is left to call.
    SOCKET Accept();
    // One accept, for when the listening socket is ready to give one: the
    // connection, or INVALID_SOCKET. Then Failed() tells whether only
    // EndAfterFailedAccept is left to call; if not, the failure was a passing
    // one, logged, and the next readiness is worth a try, after
    // ExhaustionPause when Exhausted() (the listener stays ready meanwhile:
    // trying at once would spin).
    SOCKET AcceptReady();
    bool Failed() const { return failed_; }
    bool Exhausted() const { return exhausted_; }

    // Long enough for closing connections to hand descriptors back, short
    // enough that a waiting client is not turned away.
    static constexpr DWORD ExhaustionPause = 100;
    // For waiting on; stays the listener's.
    SOCKET Socket() const { return socket_.get(); }
    // Logs the failure, closes the listening socket and stops the socket layer.
    void EndAfterFailedAccept();

private:
    Listener(SocketLayer layer, UniqueSocket socket) : layer_(std::move(layer)), socket_(std::move(socket)) {}

    // Records a failed accept; false when only EndAfterFailedAccept is left.
    bool Passing(int error);
    void Accepted();

    SocketLayer layer_;  // destroyed last: the socket is closed before the layer stops
    UniqueSocket socket_;
    int acceptError_ = 0;
    bool failed_ = false;
    bool exhausted_ = false;  // the last accept failed for want of descriptors or buffers
    bool inEpisode_ = false;  // ... and that has been logged
};

// At the port's connection limit, connections that have just closed may not
// be let go yet (a burst of reconnects): a new one waits for room while
// connections keep leaving, and is refused once none has left for RoomWait.
// After a refusal the next ones are refused at once until one leaves, so a
// flood costs the accept loop no waiting. Real time, not Sleep: the wait is
// the port's, not a pause. One per accept loop; `pause` is how the loop
// spends each RoomPoll meanwhile (the connections leaving may need it).
class ConnectionRoom {
public:
    static constexpr auto RoomWait = std::chrono::seconds(1);
    static constexpr auto RoomPoll = std::chrono::milliseconds(10);

    // True once `held()` is below `limit`.
    template <typename Held>
    bool WaitForRoom(Held held, std::size_t limit) {
        return WaitForRoom(held, limit, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
    }

    template <typename Held, typename Pause>
    bool WaitForRoom(Held held, std::size_t limit, Pause pause) {
        std::size_t last = held();
        if (last >= limit && last >= refusedAt_) return false;
        auto giveUp = std::chrono::steady_clock::now() + RoomWait;
        while (last >= limit) {
            if (std::chrono::steady_clock::now() >= giveUp) {
                refusedAt_ = last;
                return false;
            }
            pause(RoomPoll);
            const std::size_t now = held();
            if (now < last) giveUp = std::chrono::steady_clock::now() + RoomWait;
            last = now;
        }
        refusedAt_ = static_cast<std::size_t>(-1);
        return true;
    }

private:
    std::size_t refusedAt_ = static_cast<std::size_t>(-1);  // held at the last refusal
};

}  // namespace kestrane
