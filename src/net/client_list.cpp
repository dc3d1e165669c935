/*
 * Implements the per-connection send rules and the lists of accepted connections that walkers read
 * without locking. A blocking Send marks itself as under way while holding state_, then sends
 * through SendOwned outside the lock, and ends the connection on a short result. Post and Flush
 * instead send non-blocking while holding the lock, and keep unsent bytes in a queue that starts
 * at queueFrom_. ClientList links and unlinks entries under lock_, and each Append or Release
 * calls Collect, which frees retired entries in step with the two walker-phase counts.
 */
#include "net/client_list.h"

#include <utility>

#include "platform/last_error.h"

namespace kestrane {
namespace {

constexpr auto NoDeadline = Connection::Clock::time_point::max();

// Sets the thread's last error and returns SOCKET_ERROR, so callers test every failure the way
// they test a send's.
int Fail(DWORD error) {
    platform::SetLastError(error);
    return SOCKET_ERROR;
}

int SetSendLimit(SOCKET socket, DWORD milliseconds) {
    return platform::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
                                sizeof milliseconds);
}

}  // namespace

Connection::Connection(SOCKET socket, DWORD sendLimitMs) : Socket(socket), sendLimitMs_(sendLimitMs) {
    // With 0 nothing is set, so the socket keeps its default of no send bound.
    if (sendLimitMs_ != 0) SetSendLimit(Socket, sendLimitMs_);
}

int Connection::Send(std::string_view bytes) { return Send(bytes, NoDeadline); }

int Connection::Send(std::string_view bytes, Clock::time_point deadline) { return Send(bytes, deadline, false); }

int Connection::SendPart(std::string_view bytes) { return Send(bytes, NoDeadline, true); }

int Connection::Send(std::string_view bytes, Clock::time_point deadline, bool partial) {
    {
        std::unique_lock<std::mutex> guard(state_);
        auto idle = [this] { return !sending_; };
        // The deadline bounds only the wait for another sender here; on a timeout nothing has been
        // sent and the connection stays as it was.
        if (deadline == NoDeadline)
            idle_.wait(guard, idle);
        else if (!idle_.wait_until(guard, deadline, idle))
            return Fail(WSAETIMEDOUT);
        if (!open_) return Fail(WSAENOTCONN);
        if (ended_) return Fail(WSAESHUTDOWN);
        sending_ = true;
    }
    int sent = SendOwned(bytes, deadline);
    // Saved before the bookkeeping below, then restored just before returning, so the caller reads
    // the error of the send itself.
    DWORD error = platform::GetLastError();
    {
        std::lock_guard<std::mutex> guard(state_);
        sending_ = false;
        // Whatever follows would continue a torn stream: the client is gone.
        if (partial ? sent == SOCKET_ERROR : sent != static_cast<int>(bytes.size())) EndLocked();
        // Wakes both senders waiting their turn and a Release waiting to close.
        idle_.notify_all();
    }
    platform::SetLastError(error);
    return sent;
}

// Runs while this thread holds the "send under way" mark: nobody else sends,
// changes the socket's bound or closes it meanwhile (a shutdown may come).
int Connection::SendOwned(std::string_view bytes, Clock::time_point deadline) {
    const int length = static_cast<int>(bytes.size());
    if (deadline == NoDeadline) return platform::send(Socket, bytes.data(), length, 0);
    // Rounds up, so 0.3 ms left becomes 1; a deadline already past gives 0 or less, which is then
    // raised to 1.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Example: with a 1000 ms limit and 1500 ms left, the send keeps the 1000 ms bound; with 400
    // ms left, the bound drops to 400 for this send only.
    const DWORD bound = sendLimitMs_ != 0 ? sendLimitMs_ : ~DWORD{0};
    if (left >= static_cast<long long>(bound)) return platform::send(Socket, bytes.data(), length, 0);
    SetSendLimit(Socket, left < 1 ? 1 : static_cast<DWORD>(left));
    int sent = platform::send(Socket, bytes.data(), length, 0);
    DWORD error = platform::GetLastError();
    // Put back even after a failure, so later sends again get the connection's own bound.
    SetSendLimit(Socket, sendLimitMs_);
    platform::SetLastError(error);
    return sent;
}

int Connection::Post(std::string_view bytes, std::size_t queueLimit, bool& queueStarted) {
    queueStarted = false;
    std::lock_guard<std::mutex> guard(state_);
    if (!open_) return Fail(WSAENOTCONN);
    if (ended_ || !posting_) return Fail(WSAESHUTDOWN);
    // Only the bytes from queueFrom_ onward are still owed; the part before them has already gone.
    const std::size_t queued = queue_.size() - queueFrom_;
    std::size_t taken = 0;
    // A direct send is tried only while nothing is queued, so new bytes never overtake queued
    // ones.
    if (queued == 0) {
        int sent = platform::send(Socket, bytes.data(), static_cast<int>(bytes.size()), 0);
        if (sent == static_cast<int>(bytes.size())) return sent;
        if (sent == SOCKET_ERROR) {
            DWORD error = platform::GetLastError();
            if (error != WSAEWOULDBLOCK) {
                EndLocked();
                return Fail(error);
            }
        } else {
            taken = static_cast<std::size_t>(sent);
        }
    }
    // Example: with a limit of 1000, 600 queued and 500 new bytes, 1100 exceeds the limit and the
    // connection ends.
    if (queued + bytes.size() - taken > queueLimit) {
        // Part of a frame may have gone: nothing after it may follow.
        EndLocked();
        return Fail(WSAENOBUFS);
    }
    // The sent prefix is dropped only once it is at least half the buffer, so each byte is moved a
    // bounded number of times.
    if (queueFrom_ > 0 && queueFrom_ >= queue_.size() / 2) {
        queue_.erase(0, queueFrom_);
        queueFrom_ = 0;
    }
    queue_.append(bytes.data() + taken, bytes.size() - taken);
    // True only when this call moves the queue from empty to non-empty, so the caller registers
    // the connection with a flusher once.
    queueStarted = queued == 0;
    return static_cast<int>(bytes.size());
}

bool Connection::Flush() {
    std::lock_guard<std::mutex> guard(state_);
    if (!open_ || ended_ || !posting_) return false;
    while (queueFrom_ < queue_.size()) {
        int sent = platform::send(Socket, queue_.data() + queueFrom_, static_cast<int>(queue_.size() - queueFrom_), 0);
        if (sent == SOCKET_ERROR) {
            // The socket is full: bytes remain, and the caller tries again later.
            if (platform::GetLastError() == WSAEWOULDBLOCK) return true;
            EndLocked();
            return false;
        }
        queueFrom_ += static_cast<std::size_t>(sent);
    }
    // A burst's room goes back once it has drained: a thousand subscribers
    // each keeping the most they ever queued add up.
    if (queue_.capacity() > KeptQueueRoom)
        std::string().swap(queue_);
    else
        queue_.clear();
    queueFrom_ = 0;
    return false;
}

void Connection::StopPosting() {
    std::lock_guard<std::mutex> guard(state_);
    posting_ = false;
    // Swapping with an empty string frees the buffer's memory, which clear() would keep.
    std::string().swap(queue_);
    queueFrom_ = 0;
}

std::size_t Connection::QueueRoom() const {
    std::lock_guard<std::mutex> guard(state_);
    return queue_.capacity();
}

bool Connection::Queued() const {
    std::lock_guard<std::mutex> guard(state_);
    return queueFrom_ < queue_.size();
}

void Connection::EndLocked() {
    // Ending twice, or after Release, does nothing, so shutdown is never called on a closed
    // number.
    if (!open_ || ended_) return;
    ended_ = true;
    platform::shutdown(Socket, SD_BOTH);
}

void Connection::Shutdown() {
    std::lock_guard<std::mutex> guard(state_);
    EndLocked();
}

void Connection::Release() {
    std::unique_lock<std::mutex> guard(state_);
    // The close waits for any send under way, so it never runs while another thread is inside send
    // on this socket.
    idle_.wait(guard, [this] { return !sending_; });
    if (!open_) return;
    open_ = false;
    platform::closesocket(Socket);
}

bool Connection::Open() const {
    std::lock_guard<std::mutex> guard(state_);
    return open_;
}

bool Connection::Ended() const {
    std::lock_guard<std::mutex> guard(state_);
    return ended_;
}

ClientList::~ClientList() {
    // Frees entries still linked, then both retired chains.
    for (ClientEntry* e = head_.load(); e;) delete std::exchange(e, e->next_.load());
    Free(retiring_);
    Free(waiting_);
}

std::size_t ClientList::Free(ClientEntry* chain) {
    std::size_t freed = 0;
    // Returns how many it freed, so Collect can lower retained_ by that count.
    for (; chain; ++freed) delete std::exchange(chain, chain->nextRetired_);
    return freed;
}

ClientEntry& ClientList::Append(SOCKET socket, DWORD sendLimitMs) {
    auto* entry = new ClientEntry(socket, sendLimitMs);
    std::lock_guard<std::mutex> guard(lock_);
    // previous_ is read and written only under lock_; next_ is atomic because walks follow it
    // without the lock.
    entry->previous_ = tail_;
    if (tail_)
        tail_->next_.store(entry, std::memory_order_seq_cst);
    else
        head_.store(entry, std::memory_order_seq_cst);
    tail_ = entry;
    size_.fetch_add(1, std::memory_order_release);
    appended_.fetch_add(1, std::memory_order_release);
    Collect();
    return *entry;
}

void ClientList::Release(ClientEntry& entry) {
    // Closed before it is unlinked, so a walk that still reaches it gets WSAENOTCONN from its
    // sends.
    entry.Connection::Release();
    std::lock_guard<std::mutex> guard(lock_);
    // The entry keeps its own link: a walk standing on it goes on from there.
    ClientEntry* next = entry.next_.load(std::memory_order_relaxed);
    if (entry.previous_)
        entry.previous_->next_.store(next, std::memory_order_seq_cst);
    else
        head_.store(next, std::memory_order_seq_cst);
    if (next)
        next->previous_ = entry.previous_;
    else
        tail_ = entry.previous_;
    entry.nextRetired_ = retiring_;
    retiring_ = &entry;
    size_.fetch_sub(1, std::memory_order_release);
    retained_.fetch_add(1, std::memory_order_release);
    Collect();
}

void ClientList::Collect() {
    const unsigned phase = phase_.load(std::memory_order_relaxed);
    // While any walk counted in the other phase is running, nothing is freed and the phase stays
    // the same.
    if (walkers_[1 - phase].load(std::memory_order_seq_cst) != 0) return;
    // Every walk that could reach the waiting entries counted in one of the
    // two phases, and each count has been seen at zero since they were unlinked.
    retained_.fetch_sub(Free(waiting_), std::memory_order_release);
    // Example: an entry released in phase 0 moves to waiting at the next flip, and is freed at the
    // flip after that.
    waiting_ = std::exchange(retiring_, nullptr);
    phase_.store(1 - phase, std::memory_order_seq_cst);
}

ClientList& NameClientList() {
    static auto* list = new ClientList;  // never destroyed: walks may run at exit
    return *list;
}

ClientList& SubscriberList() {
    static auto* list = new ClientList;  // never destroyed: walks may run at exit
    return *list;
}

}  // namespace kestrane
