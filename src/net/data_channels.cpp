// The data channels: subscribers on port 20001, DataSocket on port 20000, and
// the DataOut file.
#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "net/endpoints.h"
#include "net/listener.h"
#include "net/port_loop.h"
#include "net/threads.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/text.h"

namespace kestrane {
namespace {

constexpr int ReceiveCapacity = 1024;

// A subscriber's sends never wait: the device's callback thread posts each
// frame to every subscriber and moves on. What a subscriber's socket does not
// take at once waits in its queue, up to this much (about a second of the
// fastest stream, and many frames of the largest); a subscriber further
// behind than that is dropped.
constexpr std::size_t SubscriberQueueLimit = 256 * 1024;

// Kept as well for a socket that could not be made non-blocking: then its
// sends are bounded in time instead.
constexpr DWORD SubscriberSendLimitMs = 1000;

// How long the flusher waits on the queued subscribers before it looks again
// for newly queued ones.
constexpr int FlushPollMs = 10;

// Likewise a data-socket client that takes no result for this long: it is
// dropped rather than hold up the control thread.
constexpr DWORD DataSendLimitMs = 1000;

// Hands queued frames to subscribers as they read, on one thread of its own
// that runs only while some subscriber has a queue. Its lock guards the set;
// it is taken before any connection's lock, never after. A connection stays
// in the set until its queue is empty or it stops posting (its reader does
// that before it releases it), so the set never names a freed entry.
class Flusher {
public:
    void Add(ClientEntry& entry) {
        std::lock_guard<std::mutex> guard(lock_);
        // A reader that let go of it meanwhile has stopped its posting.
        if (!entry.Queued()) return;
        for (ClientEntry* e : queued_)
            if (e == &entry) return;
        queued_.push_back(&entry);
        if (!running_) running_ = StartDetached([this] { Run(); });
        more_.notify_one();
    }

    void Forget(ClientEntry& entry) {
        std::lock_guard<std::mutex> guard(lock_);
        entry.StopPosting();
        for (auto& e : queued_)
            if (e == &entry) {
                e = queued_.back();
                queued_.pop_back();
                break;
            }
    }

private:
    void Run() {
        std::vector<WSAPOLLFD> waits;
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            more_.wait(guard, [this] { return !queued_.empty(); });
            waits.clear();
            for (ClientEntry* e : queued_) waits.push_back({e->Socket, POLLWRNORM, 0});
            guard.unlock();
            // Only a wait: whatever it says, every queue is tried below.
            platform::WSAPoll(waits.data(), static_cast<ULONG>(waits.size()), FlushPollMs);
            guard.lock();
            for (std::size_t i = 0; i < queued_.size();) {
                if (queued_[i]->Flush()) {
                    ++i;
                } else {
                    queued_[i] = queued_.back();
                    queued_.pop_back();
                }
            }
        }
    }

    std::mutex lock_;
    std::condition_variable more_;
    std::vector<ClientEntry*> queued_;  // guarded by lock_
    bool running_ = false;              // guarded by lock_
};

Flusher& SubscriberFlusher() {
    static auto* flusher = new Flusher;  // never destroyed: its thread runs until the process ends
    return *flusher;
}

// A subscriber's connection, read by its port's loop: first the one
// receive that ends its subscription, then whatever it still sends, dropped,
// until it closes, so its connection stays open exactly as long as the client
// keeps it.
class SubscriberReader {
public:
    explicit SubscriberReader(ClientEntry& entry) : entry_(entry) {
        platform::OutputDebugStringW(L"\n Listen data started");
    }

    // False once the connection is released.
    bool operator()() {
        char buffer[ReceiveCapacity] = {};
        for (;;) {
            int received = platform::recv(entry_.Socket, buffer, ReceiveCapacity, 0);
            if (received == SOCKET_ERROR && platform::WSAGetLastError() == WSAEWOULDBLOCK) return true;
            if (!unsubscribed_) {
                unsubscribed_ = true;
                Unsubscribe(std::string_view(buffer, received > 0 ? static_cast<std::size_t>(received) : 0));
                // Having sent its byte the client may stay connected; a client
                // that has closed its sending side has ended its subscription
                // the same way, and since a full close looks the same from
                // here, it is released at once.
                if (received > 0) continue;
            }
            if (received <= 0) {
                SubscriberList().Release(entry_);
                return false;
            }
        }
    }

private:
    void Unsubscribe(std::string_view bytes) {
        platform::OutputDebugStringW((L"\n" + platform::PeerText(platform::Widen(platform::UpToNul(bytes)))).c_str());
        entry_.Active.store(0);
        platform::OutputDebugStringW(L"removed pipe");
        SubscriberFlusher().Forget(entry_);
    }

    ClientEntry& entry_;
    bool unsubscribed_ = false;
};

void ServeSubscribers() {
    auto listener = Listener::SetUp("20001");
    if (!listener) return;
    PortLoop loop;
    loop.Run(
        *listener, [] { return SubscriberList().Size(); }, ConnectionsPerPort,
        [&loop](SOCKET accepted) {
            // Small frames are not sent with TCP_NODELAY: at a device's rates
            // a frame finds the one before it acknowledged (loopback or a LAN
            // answers well within a millisecond), so nothing holds it, and
            // when frames come back to back the stack's coalescing saves a
            // segment each. scripts/bench.sh measured the 1,000 frames/s
            // latency the same with and without it, and fewer frames/s with it.
            ULONG nonBlocking = 1;
            platform::ioctlsocket(accepted, FIONBIO, &nonBlocking);
            ClientEntry& entry = SubscriberList().Append(accepted, SubscriberSendLimitMs);
            loop.Watch(accepted, SubscriberReader(entry));
        });
}

// A connection on port 20000. Its socket is closed by its watcher when the
// client is gone, or else when the last holder lets go of it: once its watcher
// has stopped reading and it is no longer DataSocket, nothing can use it.
struct DataConnection : Connection {
    DataConnection(SOCKET socket, DWORD sendLimitMs) : Connection(socket, sendLimitMs) { ++Live; }
    ~DataConnection() {
        Release();
        --Live;
    }
    static std::atomic<std::size_t> Live;  // connections not closed yet
};
std::atomic<std::size_t> DataConnection::Live{0};

// DataSocket: the latest connection on port 20000. The lock is held only to
// copy or replace the pointer, never across a send.
struct DataSocketSlot {
    std::mutex lock;
    std::shared_ptr<DataConnection> current;
};

DataSocketSlot& DataSocket() {
    static auto* slot = new DataSocketSlot;  // never destroyed: senders may run at exit
    return *slot;
}

std::shared_ptr<DataConnection> CurrentDataSocket() {
    std::lock_guard<std::mutex> guard(DataSocket().lock);
    return DataSocket().current;
}

void SetDataSocket(std::shared_ptr<DataConnection> connection) {
    {
        std::lock_guard<std::mutex> guard(DataSocket().lock);
        DataSocket().current.swap(connection);
    }
    // The replaced one may be closed here, outside the lock.
}

void ForgetDataSocket(const std::shared_ptr<DataConnection>& connection) {
    std::shared_ptr<DataConnection> forgotten;
    std::lock_guard<std::mutex> guard(DataSocket().lock);
    if (DataSocket().current == connection) forgotten.swap(DataSocket().current);
}

// Nothing is read from the client; the watcher only learns when it has gone.
// A client that closes its sending side may still mean to receive results, so
// the end of its stream does not end the connection: it lasts while it is
// DataSocket, until a send to it fails. (A client that has closed altogether
// looks the same until then.) One receive each time the connection is ready;
// false once nothing more is to be read.
bool WatchDataConnection(const std::shared_ptr<DataConnection>& connection) {
    char buffer[ReceiveCapacity];
    int received = platform::recv(connection->Socket, buffer, ReceiveCapacity, 0);
    if (received > 0) return true;
    if (received < 0 || connection->Ended()) connection->Release();
    return false;
}

void ServeDataSocket() {
    auto listener = Listener::SetUp("20000");
    if (!listener) return;
    SetDataSocket(nullptr);
    PortLoop loop;
    loop.Run(
        *listener, [] { return DataConnection::Live.load(); }, ConnectionsPerPort,
        [&loop](SOCKET accepted) {
            auto connection = std::make_shared<DataConnection>(accepted, DataSendLimitMs);
            SetDataSocket(connection);
            loop.Watch(accepted, [connection] { return WatchDataConnection(connection); });
        },
        [] { SetDataSocket(nullptr); });
}

std::atomic<HANDLE> dataOut{INVALID_HANDLE_VALUE};

}  // namespace

void StartSubscriberListener() { StartDetached(ServeSubscribers); }
void StartDataSocketListener() { StartDetached(ServeDataSocket); }

void SendToSubscribers(const unsigned char* frame, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(frame), size);
    SubscriberList().ForEach([bytes](ClientEntry& entry) {
        if (entry.Active.load(std::memory_order_acquire) == 0) return;
        bool queueStarted = false;
        // A failed post has ended the connection: that subscriber gets no
        // more frames.
        if (entry.Post(bytes, SubscriberQueueLimit, queueStarted) != static_cast<int>(bytes.size()))
            entry.Active.store(0, std::memory_order_release);
        else if (queueStarted)
            SubscriberFlusher().Add(entry);
    });
}

int SendOnDataSocket(std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    auto connection = CurrentDataSocket();
    if (!connection) return platform::send(INVALID_SOCKET, bytes, sizeof bytes, 0);
    int sent = connection->Send(std::string_view(bytes, sizeof bytes));
    // The client is gone (the send has ended the connection): no later result
    // goes to it, and it is closed once nothing holds it.
    if (sent != static_cast<int>(sizeof bytes)) ForgetDataSocket(connection);
    return sent;
}

SOCKET ReadDataSocket() {
    auto connection = CurrentDataSocket();
    return connection ? connection->Socket : INVALID_SOCKET;
}

void CreateDataOut() {
    // Held open, unshared, until the process ends; never closed.
    dataOut.store(platform::CreateFileW(L"DataOut", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
}

HANDLE DataOutHandle() { return dataOut.load(); }

}  // namespace kestrane
