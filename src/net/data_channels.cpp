// The data channels: subscribers on port 20001, DataSocket on port 20000, and
// the DataOut file.
#include <atomic>
#include <memory>
#include <mutex>

#include "net/endpoints.h"
#include "net/listener.h"
#include "net/threads.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/text.h"

namespace kestrane {
namespace {

constexpr int ReceiveCapacity = 1024;

// A subscriber that takes no frame for this long has stopped reading (a
// suspended application, a peer gone without a word). Its frame cannot be
// finished whole, so it is dropped rather than hold up the device's callback
// thread and everyone after it.
constexpr DWORD SubscriberSendLimitMs = 1000;

// Likewise a data-socket client that takes no result for this long: it is
// dropped rather than hold up the control thread.
constexpr DWORD DataSendLimitMs = 1000;

// Reads and drops whatever the client still sends until it closes, so its
// connection stays open exactly as long as the client keeps it.
void DrainUntilClosed(SOCKET socket) {
    char buffer[ReceiveCapacity];
    while (platform::recv(socket, buffer, ReceiveCapacity, 0) > 0) {
    }
}

void SubscriberReader(ClientEntry& entry) {
    platform::OutputDebugStringW(L"\n Listen data started");
    char buffer[ReceiveCapacity] = {};
    int received = platform::recv(entry.Socket, buffer, ReceiveCapacity, 0);
    std::string_view bytes(buffer, received > 0 ? static_cast<std::size_t>(received) : 0);
    platform::OutputDebugStringW((L"\n" + platform::Widen(platform::UpToNul(bytes))).c_str());
    entry.Active.store(0);
    platform::OutputDebugStringW(L"removed pipe");
    // Having sent its byte the client may stay connected; a client that has
    // closed its sending side has ended its subscription the same way, and
    // since a full close looks the same from here, it is released at once.
    if (received > 0) DrainUntilClosed(entry.Socket);
    SubscriberList().Release(entry);
}

void ServeSubscribers() {
    auto listener = Listener::SetUp("20001");
    if (!listener) return;
    for (;;) {
        SOCKET accepted = listener->Accept();
        if (accepted == INVALID_SOCKET) break;
        ClientEntry& entry = SubscriberList().Append(accepted, SubscriberSendLimitMs);
        if (!StartDetached([&entry] { SubscriberReader(entry); })) {
            entry.Active.store(0);
            SubscriberList().Release(entry);
        }
    }
    listener->EndAfterFailedAccept();
}

// A connection on port 20000. Its socket is closed by its watcher when the
// client is gone, or else when the last holder lets go of it: once its watcher
// has stopped reading and it is no longer DataSocket, nothing can use it.
struct DataConnection : Connection {
    using Connection::Connection;
    ~DataConnection() { Release(); }
};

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
// looks the same until then.)
void WatchDataConnection(const std::shared_ptr<DataConnection>& connection) {
    char buffer[ReceiveCapacity];
    int received;
    do {
        received = platform::recv(connection->Socket, buffer, ReceiveCapacity, 0);
    } while (received > 0);
    if (received < 0 || connection->Ended()) connection->Release();
}

void ServeDataSocket() {
    auto listener = Listener::SetUp("20000");
    if (!listener) return;
    SetDataSocket(nullptr);
    for (;;) {
        SOCKET accepted = listener->Accept();
        if (accepted == INVALID_SOCKET) break;
        auto connection = std::make_shared<DataConnection>(accepted, DataSendLimitMs);
        SetDataSocket(connection);
        if (!StartDetached([connection] { WatchDataConnection(connection); })) connection->Release();
    }
    SetDataSocket(nullptr);
    listener->EndAfterFailedAccept();
}

std::atomic<HANDLE> dataOut{INVALID_HANDLE_VALUE};

}  // namespace

void StartSubscriberListener() { StartDetached(ServeSubscribers); }
void StartDataSocketListener() { StartDetached(ServeDataSocket); }

void SendToSubscribers(const unsigned char* frame, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(frame), size);
    SubscriberList().ForEach([bytes](ClientEntry& entry) {
        if (entry.Active.load(std::memory_order_acquire) == 0) return;
        // A failed or unfinished send has ended the connection: that
        // subscriber gets no more frames.
        if (entry.Send(bytes) != static_cast<int>(bytes.size())) entry.Active.store(0, std::memory_order_release);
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
