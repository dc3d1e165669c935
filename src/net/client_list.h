// Accepted connections and the append-only lists that hold them.
//
// Lifetime of a connection's socket. The kernel hands a closed socket's
// number to the next connection, so a number may be closed only when nothing
// can send on it any more. Every send on an accepted connection therefore goes
// through its Connection, which sends under the connection's own lock and only
// while the connection is open. Release() takes the same lock, so it waits for
// a send under way, then closes the socket and marks the connection closed;
// every later send fails without reaching the socket, even though a list entry
// or an old DataSocket value still names the number. Only the thread that
// reads the connection releases it, and only after its client has closed the
// connection (or it broke), so a client never sees the service close first.
// The reading thread receives on the socket without the lock: it is the only
// one that could close it.
//
// Locking: a send holds only its own connection's lock, so frames to one
// client never interleave and a stalled client delays only senders to that
// client. Entries are never moved or freed; the lists are singly linked with
// atomic links, appended under a lock and walked without one, so a walk never
// sees half an append and never waits for one. `Active` is an atomic that any
// thread may read or clear.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/sockets.h"

namespace kestrane {

class Connection {
public:
    explicit Connection(SOCKET socket) : Socket(socket) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The number as accepted. Never pass it to a send: after Release() it
    // may name someone else's connection.
    const SOCKET Socket;

    // One send call with flags 0 while the connection is open; once released,
    // SOCKET_ERROR with WSAENOTCONN as the last error.
    int Send(std::string_view bytes);
    // Closes the socket once no send is under way. Called once, by the thread
    // that reads the connection, after the client has gone.
    void Release();
    // Ends the connection in both directions without closing the socket, so
    // its reading thread sees the end and releases it.
    void Shutdown();
    bool Open() const;

private:
    mutable std::mutex lock_;
    bool open_ = true;
};

struct ClientEntry : Connection {
    explicit ClientEntry(SOCKET socket) : Connection(socket) {}
    std::atomic<std::uint32_t> Active{1};

private:
    friend class ClientList;
    std::atomic<ClientEntry*> next_{nullptr};
};

class ClientList {
public:
    ClientList() = default;
    ClientList(const ClientList&) = delete;
    ClientList& operator=(const ClientList&) = delete;
    ~ClientList();  // the process-wide lists are never destroyed

    // Appends { socket, Active 1 }; the entry stays at its place for good.
    ClientEntry& Append(SOCKET socket);

    // Every entry, oldest first; entries appended during the walk may or may
    // not be visited. Takes no lock and allocates nothing.
    template <typename Visit>
    void ForEach(Visit&& visit) {
        for (ClientEntry* e = head_.load(std::memory_order_acquire); e; e = e->next_.load(std::memory_order_acquire))
            visit(*e);
    }

    std::size_t Size() const { return size_.load(std::memory_order_acquire); }

private:
    std::mutex appendLock_;
    std::atomic<ClientEntry*> head_{nullptr};
    ClientEntry* tail_ = nullptr;  // guarded by appendLock_
    std::atomic<std::size_t> size_{0};
};

ClientList& NameClientList();
ClientList& SubscriberList();

}  // namespace kestrane
