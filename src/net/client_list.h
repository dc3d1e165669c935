// Accepted connections and the lists that hold them.
//
// Lifetime of a connection's socket. The kernel hands a closed socket's
// number to the next connection, so a number may be closed only when nothing
// can send on it any more. Every send on an accepted connection therefore goes
// through its Connection, which lets one send at a time use the socket, and
// only while the connection is open. Release() waits for a send under way,
// then closes the socket and marks the connection closed; every later send
// fails without reaching the socket, even though a list entry or an old
// DataSocket value still names the number. Only the thread that reads the
// connection (its port's loop, net/port_loop.h) releases it (or, once nothing
// reads it, whoever drops the last hold on it), so a receive never meets a
// closed number. That thread receives on the socket without any lock: it is
// the only one that could close it.
//
// Nobody waits on a client that does not read. Sends on accepted sockets are
// bounded (SO_SNDTIMEO, given when the Connection is made). A send that fails
// or hands over only part of its bytes (SendPart() excepted: its caller sends
// the rest) ends the connection: both directions
// are shut down under the connection's lock, the socket stays open, later
// sends fail at once, and the reading thread sees the end and releases it, so
// a client never receives a torn stream continued. Shutdown() ends it the same
// way from any thread without waiting for a send under way: the shutdown wakes
// that send, which then fails. A send with a deadline waits for another send
// to the same client only until the deadline, and is itself cut to the time
// left, so a thread that serves many clients is back in a bounded time.
//
// Queued sending (subscribers). A connection made non-blocking is sent to
// with Post(): the bytes go at once when nothing is queued and the socket
// takes them; what it does not take is queued, whole and in order, up to a
// bound, and Flush() (the backlog flusher's thread) hands the queue over as
// the client reads. A post that would pass the bound ends the connection, so
// the client never gets a frame torn or one left out. Post and Flush hold the
// connection's mutex across their send, which never waits: a client that
// does not read costs the poster one failed non-blocking send per frame, and
// never any waiting. Send() and Post() are not used on the same connection.
//
// Locking, per connection: one mutex guards open/ended/a send under way. It
// is held only for that bookkeeping and for the shutdown and close calls,
// never across a send or a receive; the send itself is exclusive through the
// "send under way" mark, which later senders wait on. So frames to one client
// never interleave, and a stalled client delays only senders to that client,
// and each of them only up to its bound.
//
// Locking, per list: the lists are singly linked with atomic links. Appends
// and removals take the list's lock; walks (ForEach) take no lock, allocate
// nothing and never wait: a walk sees whole entries in order of acceptance,
// may or may not see entries appended or removed while it runs, and an entry
// it stands on stays valid until it moves on. `Active` is an atomic that any
// thread may read or clear.
//
// Reclamation. ClientList::Release() closes the entry's connection, unlinks
// the entry under the lock (its own link is left as it was, so a walk standing
// on it goes on to its successors) and retires it. A walk announces itself by
// incrementing the walker count of the phase it reads (0 or 1) and decrements
// the same count when it ends; these and the links are sequentially
// consistent, so a walk whose increment is not seen by a writer's later check
// sees every unlink made before that check and cannot reach those entries.
// Under the lock, each append or release checks the other phase's count: at
// zero, the entries retired before the previous flip are freed (every walk that
// could still reach them counted in one of the two phases, and both have been
// seen empty since), the entries retired since then wait, and the phase flips.
// Walks that start after a flip count in the new phase, so the old count
// drains even while walks keep overlapping. Entries are freed by writers only,
// never by a walk, and memory in waiting is bounded by what was released
// during the last two phases.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/sockets.h"
#include "platform/types.h"

namespace kestrane {

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    // `sendLimitMs` > 0 bounds every send on the socket (SO_SNDTIMEO); 0
    // leaves the socket's sends unbounded.
    explicit Connection(SOCKET socket, DWORD sendLimitMs = 0);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The number as accepted. Never pass it to a send: after Release() it
    // may name someone else's connection.
    const SOCKET Socket;

    // One send call with flags 0 while the connection is open and not ended,
    // after any send under way on it. Returns what send returned; when that
    // is not every byte, the connection has been ended. Once released,
    // SOCKET_ERROR with WSAENOTCONN; once ended, SOCKET_ERROR with WSAESHUTDOWN.
    int Send(std::string_view bytes);
    // The same, but waits for a send under way only until `deadline`
    // (SOCKET_ERROR with WSAETIMEDOUT, nothing sent), and the send itself gets
    // no more than the time left (at least a millisecond).
    int Send(std::string_view bytes, Clock::time_point deadline);
    // One send, like Send(bytes), for a sender that keeps what was not
    // taken and sends it next: handing over only part of the bytes leaves
    // the connection as it is; a send that fails (nothing taken within the
    // bound) ends it.
    int SendPart(std::string_view bytes);
    // Ends the connection in both directions without closing the socket, so
    // its reading thread sees the end and releases it. Never waits for a send.
    void Shutdown();

    // Non-blocking: sends `bytes` or queues what the socket did not take,
    // behind what is queued. Returns bytes.size() when they went or were
    // queued; `queueStarted` tells that the queue was empty and is not now
    // (the caller hands the connection to its flusher). SOCKET_ERROR when
    // closed, ended, or when the queue would pass `queueLimit` (then it is
    // ended: the client is too far behind).
    int Post(std::string_view bytes, std::size_t queueLimit, bool& queueStarted);
    // Sends what is queued, as much as the socket takes now. True while some
    // is left (false once empty, closed or ended).
    bool Flush();
    // Refuses every later post and drops the queue; the flusher lets go of
    // the connection once it has seen this.
    void StopPosting();
    bool Queued() const;
    // Room the queue holds on to (for tests): at most KeptQueueRoom once drained.
    std::size_t QueueRoom() const;
    static constexpr std::size_t KeptQueueRoom = 16 * 1024;

    // Closes the socket once no send is under way. Called once, by the thread
    // that reads the connection, after the client has gone.
    void Release();
    bool Open() const;
    // Shut down by the service (a failed send, or Shutdown()).
    bool Ended() const;

private:
    int Send(std::string_view bytes, Clock::time_point deadline, bool partial);
    int SendOwned(std::string_view bytes, Clock::time_point deadline);
    void EndLocked();

    mutable std::mutex state_;
    std::condition_variable idle_;
    std::string queue_;           // guarded by state_: bytes not yet sent, from queueFrom_
    std::size_t queueFrom_ = 0;   // guarded by state_
    bool posting_ = true;         // guarded by state_
    bool open_ = true;     // guarded by state_
    bool ended_ = false;   // guarded by state_
    bool sending_ = false; // guarded by state_; the send itself runs outside it
    const DWORD sendLimitMs_;
};

class ClientList;

struct ClientEntry : Connection {
    explicit ClientEntry(SOCKET socket, DWORD sendLimitMs = 0) : Connection(socket, sendLimitMs) {}
    std::atomic<std::uint32_t> Active{1};

    // An entry is released through its list (ClientList::Release), which
    // also takes it out.
    void Release() = delete;

private:
    friend class ClientList;
    std::atomic<ClientEntry*> next_{nullptr};
    ClientEntry* previous_ = nullptr;  // guarded by the list's lock, while listed
    ClientEntry* nextRetired_ = nullptr;  // guarded by the list's lock, once retired
};

class ClientList {
public:
    ClientList() = default;
    ClientList(const ClientList&) = delete;
    ClientList& operator=(const ClientList&) = delete;
    ~ClientList();  // the process-wide lists are never destroyed

    // Appends { socket, Active 1 } at the end; the entry never moves.
    ClientEntry& Append(SOCKET socket, DWORD sendLimitMs = 0);

    // Closes the entry's connection (after a send under way) and takes the
    // entry out of the list; it is freed once no walk can still be on it.
    // Called once per entry, by the thread that reads its connection, which
    // must not touch the entry afterwards.
    void Release(ClientEntry& entry);

    // Every listed entry, oldest first; entries appended or released during
    // the walk may or may not be visited. Takes no lock, allocates nothing,
    // never waits for a writer.
    template <typename Visit>
    void ForEach(Visit&& visit) {
        Walk walk(*this);
        for (ClientEntry* e = head_.load(std::memory_order_seq_cst); e; e = e->next_.load(std::memory_order_seq_cst))
            visit(*e);
    }

    // Entries listed now.
    std::size_t Size() const { return size_.load(std::memory_order_acquire); }
    // Entries ever appended.
    std::size_t Appended() const { return appended_.load(std::memory_order_acquire); }
    // Entries taken out but not freed yet: a walk may still be on them.
    std::size_t Retained() const { return retained_.load(std::memory_order_acquire); }

private:
    class Walk {
    public:
        explicit Walk(ClientList& list)
            : count_(list.walkers_[list.phase_.load(std::memory_order_relaxed)]) {
            count_.fetch_add(1, std::memory_order_seq_cst);
        }
        ~Walk() { count_.fetch_sub(1, std::memory_order_seq_cst); }
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;

    private:
        std::atomic<std::size_t>& count_;
    };

    void Collect();  // with lock_ held
    static std::size_t Free(ClientEntry* chain);

    std::mutex lock_;
    std::atomic<ClientEntry*> head_{nullptr};
    ClientEntry* tail_ = nullptr;  // guarded by lock_
    std::atomic<unsigned> phase_{0};
    std::atomic<std::size_t> walkers_[2] = {{0}, {0}};
    ClientEntry* retiring_ = nullptr;  // guarded by lock_: retired in the current phase
    ClientEntry* waiting_ = nullptr;   // guarded by lock_: retired in the phase before
    std::atomic<std::size_t> size_{0};
    std::atomic<std::size_t> appended_{0};
    std::atomic<std::size_t> retained_{0};
};

ClientList& NameClientList();
ClientList& SubscriberList();

}  // namespace kestrane
