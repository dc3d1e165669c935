// One thread per port: it waits with WSAPoll on the listening socket and on
// every connection of that port, accepts, and hands each readable connection
// to that connection's handler. So a connection costs no thread of its own.
// While the port has no connection it waits in accept itself.
//
// Everything here runs on the port's thread: the set of watched sockets is
// touched by no other thread and needs no lock. A handler runs on that thread
// too and must not wait on its client: it reads what is there and returns.
// What the handlers share with other threads (lists, connections) is guarded
// where it lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "net/listener.h"
#include "platform/sockets.h"

namespace kestrane {

class PortLoop {
public:
    // Called when the socket has something to read, has ended or failed.
    // True to be called again; false once the connection needs no more reads
    // (the handler has released it, or leaves that to whoever holds it).
    using Handler = std::function<bool()>;

    // Watches `socket` from the next wait on.
    void Watch(SOCKET socket, Handler handler);

    // Serves `listener` and the watched connections until accepting fails,
    // then only the connections, until none is left. Each accepted
    // connection waits for room (fewer than `limit()` held, `held()` counting)
    // and is then given to `accepted`, which watches it or lets it go.
    // `listenerEnding`, when given, runs once accepting has failed, before
    // the listener is closed.
    void Run(Listener& listener, const std::function<std::size_t()>& held, const std::function<std::size_t()>& limit,
             const std::function<void(SOCKET)>& accepted, const std::function<void()>& listenerEnding = {});

private:
    // Waits up to `timeoutMs` (-1: for good) on the connections, and on the
    // listener too when `withListener`; runs the handlers of the ready ones.
    // True when the listener is ready.
    bool Wait(bool withListener, int timeoutMs);
    // Serves the connections alone for `pause`.
    void RestListener(std::chrono::milliseconds pause);

    // [0] is the listener; the connections follow, each with its handler at
    // the same place less one.
    std::vector<WSAPOLLFD> sockets_{WSAPOLLFD{INVALID_SOCKET, POLLRDNORM, 0}};
    std::vector<Handler> handlers_;
};

}  // namespace kestrane
