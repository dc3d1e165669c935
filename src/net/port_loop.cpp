#include "net/port_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "net/endpoints.h"
#include "platform/descriptor_limit.h"

namespace kestrane {
namespace {

// After a failed wait (the socket layer short of memory, say), before the
// next: the loop must not spin.
constexpr auto FailedWaitPause = std::chrono::milliseconds(10);

std::atomic<std::size_t> connectionsPerPort{0};  // 0: from the descriptor limit

}  // namespace

std::size_t ReservedDescriptors(std::size_t descriptorLimit) {
    // A fixed floor for what the service opens itself, and a share that grows
    // with the limit for bursts (connections closing while new ones arrive).
    return 64 + descriptorLimit / 16;
}

std::size_t ConnectionsPerPortFor(std::size_t descriptorLimit) {
    const std::size_t reserved = ReservedDescriptors(descriptorLimit);
    if (descriptorLimit <= reserved + ListeningPorts) return 1;
    return std::min(DefaultConnectionsPerPort, std::max<std::size_t>(1, (descriptorLimit - reserved) / ListeningPorts));
}

std::size_t ConnectionsPerPort() {
    const std::size_t set = connectionsPerPort.load(std::memory_order_relaxed);
    return set != 0 ? set : ConnectionsPerPortFor(platform::DescriptorLimit());
}
void SetConnectionsPerPort(std::size_t limit) { connectionsPerPort.store(limit, std::memory_order_relaxed); }

void PortLoop::Watch(SOCKET socket, Handler handler) {
    sockets_.push_back({socket, POLLRDNORM, 0});
    handlers_.push_back(std::move(handler));
}

bool PortLoop::Wait(bool withListener, int timeoutMs) {
    WSAPOLLFD* first = sockets_.data() + (withListener ? 0 : 1);
    const ULONG count = static_cast<ULONG>(sockets_.size() - (withListener ? 0 : 1));
    if (count == 0) {
        // Nothing to wait on (Windows refuses an empty wait): only the time.
        if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }
    for (ULONG i = 0; i < count; ++i) first[i].revents = 0;
    if (platform::WSAPoll(first, count, timeoutMs) == SOCKET_ERROR) {
        std::this_thread::sleep_for(FailedWaitPause);
        return false;
    }
    // Handlers never add sockets; one that is done is replaced by the last,
    // which is looked at next.
    for (std::size_t i = 1; i < sockets_.size();) {
        if (sockets_[i].revents == 0 || handlers_[i - 1]()) {
            ++i;
            continue;
        }
        if (i + 1 != sockets_.size()) {
            sockets_[i] = sockets_.back();
            handlers_[i - 1] = std::move(handlers_.back());
        }
        sockets_.pop_back();
        handlers_.pop_back();
    }
    return withListener && sockets_[0].revents != 0;
}

void PortLoop::RestListener(std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        Wait(false, static_cast<int>(left.count()));
    }
}

void PortLoop::Run(Listener& listener, const std::function<std::size_t()>& held,
                   const std::function<std::size_t()>& limit, const std::function<void(SOCKET)>& accepted,
                   const std::function<void()>& listenerEnding) {
    sockets_[0].fd = listener.Socket();
    ConnectionRoom room;
    auto serveMeanwhile = [this](std::chrono::milliseconds pause) { Wait(false, static_cast<int>(pause.count())); };
    for (;;) {
        SOCKET socket;
        if (sockets_.size() == 1) {
            // Nothing else to wait on: the port waits for a client.
            socket = listener.Accept();
            if (socket == INVALID_SOCKET) break;
        } else {
            if (!Wait(true, -1)) continue;
            socket = listener.AcceptReady();
            if (socket == INVALID_SOCKET) {
                if (listener.Failed()) break;
                // Out of descriptors: the others are served, the listener rests
                // (it stays ready, so trying again at once would spin).
                if (listener.Exhausted()) RestListener(std::chrono::milliseconds(Listener::ExhaustionPause));
                continue;
            }
        }
        // While it waits for room the others are read, so those leaving make it.
        if (!room.WaitForRoom(held, limit(), serveMeanwhile)) {
            platform::closesocket(socket);
            continue;
        }
        accepted(socket);
    }
    if (listenerEnding) listenerEnding();
    listener.EndAfterFailedAccept();
    while (sockets_.size() > 1) Wait(false, -1);
}

}  // namespace kestrane
