// The framed stream on port 20002.
//
// Guarding. One mutex (`Hub::lock`) guards the client registry, the current
// device table, the characteristic map and the hub's queue of published
// messages. Each client has its own mutex for its queue, its next sequence
// number and its closed mark. Lock order: the hub's, then a client's; sends
// and receives happen under neither. The client count is an atomic kept
// equal to the registry's size, so the notification path can see "no client"
// without taking the hub's lock.
//
// Publishers put one message on the hub's queue and return: the callback
// thread's cost does not grow with the number of clients. One dispatcher
// thread hands each message to every client's queue with that client's
// sequence number. Each client has a detached writer thread that sends what
// is queued; the port's loop (net/port_loop.h) reads every client, ignoring
// what it sends until it goes. So a device's callback thread never waits on
// a client. A client's queue is bounded: a message that finds it full is
// dropped but keeps its sequence number, so the client sees the gap. A client
// that reads slowly is sent what it takes, a send at a time, and the rest of
// a cut message goes next, so it only loses whole messages; one that takes
// nothing for a second is ended by its bounded send, as on port 20001. A
// client that closes its sending side is no longer read but still sent to;
// its writer finds out when it has gone for good. The socket is closed when
// the last holder of the client lets go (the port's loop, the writer and the
// registry), when nothing can send on it any more. The port holds at most
// ConnectionsPerPort() clients, as the others.
#include "net/framed_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "net/client_list.h"
#include "net/endpoints.h"
#include "net/listener.h"
#include "net/port_loop.h"
#include "net/threads.h"
#include "platform/text.h"

namespace kestrane::framed {
namespace {

constexpr DWORD SendLimitMs = 1000;
constexpr std::size_t QueueLimit = 512;  // messages waiting for one client
constexpr int ReceiveCapacity = 1024;
constexpr std::size_t BatchLimit = 16 * 1024;  // bytes handed to one send

void Put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Header and body; the body's size is known once it is written.
std::string Message(std::uint16_t type, const std::string& body) {
    std::string out;
    out.reserve(6 + body.size());
    Put16(out, type);
    Put32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    return out;
}

void PutEntry(std::string& out, const DeviceEntry& d) {
    std::string name = d.Name.substr(0, 255);
    Put16(out, static_cast<std::uint16_t>(2 + 6 + 1 + 1 + name.size()));
    Put16(out, d.Index);
    out.append(reinterpret_cast<const char*>(d.Address.data()), d.Address.size());
    out.push_back(d.Connected ? 1 : 0);
    out.push_back(static_cast<char>(name.size()));
    out += name;
}

void PutTable(std::string& out, const std::vector<DeviceEntry>& table) {
    Put16(out, static_cast<std::uint16_t>(table.size()));
    for (const auto& d : table) PutEntry(out, d);
}

// Where a sequenced message's number goes: the first four bytes of its body.
constexpr std::size_t SequenceOffset = 6;

// A message waiting for the dispatcher, and how many were dropped just
// before it (they keep their numbers, so the gap falls where they were).
struct Published {
    std::string Message;
    std::uint32_t SkippedBefore;
};

struct Client {
    explicit Client(SOCKET socket) : connection(socket, SendLimitMs) {}
    ~Client() { connection.Release(); }

    Connection connection;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::string> queue;  // guarded by lock
    std::uint32_t nextSequence = 1;  // guarded by lock
    bool closed = false;  // guarded by lock

    // The hello: first in the queue, with no number.
    void OfferHello(std::string message) {
        std::lock_guard<std::mutex> guard(lock);
        queue.push_back(std::move(message));
    }

    // Numbers each message for this client and queues it, or drops it when
    // the queue is full; the number is used either way.
    void OfferBatch(const std::deque<Published>& batch, std::uint32_t skippedAfter) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (closed) return;
            for (const auto& m : batch) {
                nextSequence += m.SkippedBefore;
                std::uint32_t n = nextSequence++;
                if (queue.size() >= QueueLimit) continue;
                std::string numbered = m.Message;
                for (int i = 0; i < 4; ++i) numbered[SequenceOffset + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
                queue.push_back(std::move(numbered));
            }
            nextSequence += skippedAfter;
        }
        wake.notify_one();
    }

    void Close() {
        {
            std::lock_guard<std::mutex> guard(lock);
            closed = true;
        }
        wake.notify_one();
    }
};

constexpr std::size_t HubLimit = 8192;  // published messages not yet dispatched

struct Hub {
    std::mutex lock;
    std::condition_variable published;
    std::deque<Published> pending;     // guarded by lock
    std::uint32_t skippedAfterLast = 0;  // guarded by lock: dropped after the last one pending
    std::vector<std::shared_ptr<Client>> clients;  // guarded by lock
    std::vector<DeviceEntry> table;                // guarded by lock
    std::map<std::uint32_t, std::uint16_t> characteristics;  // (index << 16 | handle) -> uuid; guarded by lock
    struct Registration {
        DeviceEntry Device;  // its address and name say who it is
        std::uint16_t Handle;
        std::uint16_t Characteristic;
    };
    std::vector<Registration> registrations;  // guarded by lock; number n is [n - 1]
    std::atomic<std::size_t> count{0};
};

Hub& TheHub() {
    static auto* hub = new Hub;  // never destroyed: threads may use it at exit
    return *hub;
}

// With the hub's lock held. A message the hub cannot take still uses a
// number of every client, so each sees the gap.
void OfferToAll(Hub& hub, std::string message) {
    if (hub.clients.empty()) return;  // a client that comes later starts from its hello
    if (hub.pending.size() >= HubLimit) {
        ++hub.skippedAfterLast;
        return;
    }
    bool wasEmpty = hub.pending.empty();
    hub.pending.push_back({std::move(message), std::exchange(hub.skippedAfterLast, 0)});
    if (wasEmpty) hub.published.notify_one();
}

void Dispatch() {
    Hub& hub = TheHub();
    std::vector<std::shared_ptr<Client>> clients;
    for (;;) {
        std::deque<Published> batch;
        std::uint32_t skippedAfter = 0;
        {
            std::unique_lock<std::mutex> guard(hub.lock);
            hub.published.wait(guard, [&] { return !hub.pending.empty(); });
            batch.swap(hub.pending);
            skippedAfter = std::exchange(hub.skippedAfterLast, 0);
            clients = hub.clients;
        }
        for (auto& c : clients) c->OfferBatch(batch, skippedAfter);
        clients.clear();
    }
}

std::string Sequenced(std::uint64_t timestamp) {
    std::string body;
    Put32(body, 0);  // the client's number, filled in per client
    Put64(body, timestamp);
    return body;
}

std::string Event(EventKind kind, std::uint16_t index, const std::string& own) {
    std::string body = Sequenced(MonotonicMicros());
    Put16(body, kind);
    Put16(body, index);
    body += own;
    return Message(DeviceEvent, body);
}

std::string HelloMessage(const std::vector<DeviceEntry>& table) {
    std::string body;
    Put16(body, ProtocolVersion);
    auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    Put64(body, MonotonicMicros());
    Put64(body, static_cast<std::uint64_t>(wall));
    PutTable(body, table);
    return Message(Hello, body);
}

void Forget(const std::shared_ptr<Client>& client) {
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> guard(hub.lock);
    for (auto it = hub.clients.begin(); it != hub.clients.end(); ++it) {
        if (*it == client) {
            hub.clients.erase(it);
            hub.count.store(hub.clients.size(), std::memory_order_release);
            break;
        }
    }
}

void Write(const std::shared_ptr<Client>& client) {
    std::string batch;  // taken from the queue, not all sent yet
    std::size_t sentOf = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(client->lock);
            client->wake.wait(guard, [&] { return client->closed || !client->queue.empty() || sentOf < batch.size(); });
            if (client->closed) return;
            batch.erase(0, sentOf);
            sentOf = 0;
            while (!client->queue.empty() && batch.size() < BatchLimit) {
                batch += client->queue.front();
                client->queue.pop_front();
            }
        }
        // A client that reads slowly takes part of the batch within the
        // bound, and the rest goes on the next send; only a send that hands
        // over nothing within its bound ends the connection, and the reader
        // then sees the end.
        int sent = client->connection.SendPart(std::string_view(batch).substr(sentOf));
        if (sent <= 0) {
            Forget(client);
            client->connection.Shutdown();
            client->Close();
            return;
        }
        sentOf += static_cast<std::size_t>(sent);
    }
}

// One receive each time the client's connection is ready: what it sends is
// ignored. A client that closes its sending side still reads: it is no
// longer watched, and its writer goes on until a send fails. False once it
// has closed its side or gone.
bool Read(const std::shared_ptr<Client>& client) {
    char buffer[ReceiveCapacity];
    int received = platform::recv(client->connection.Socket, buffer, ReceiveCapacity, 0);
    if (received > 0) return true;
    if (received == 0) return false;
    Forget(client);
    client->connection.Shutdown();
    client->Close();
    return false;
}

void Serve() {
    auto listener = Listener::SetUp("20002", "127.0.0.1");
    if (!listener) return;
    if (!StartDetached(Dispatch)) return;
    PortLoop loop;
    loop.Run(
        *listener, [] { return TheHub().count.load(std::memory_order_acquire); }, ConnectionsPerPort,
        [&loop](SOCKET accepted) {
            auto client = std::make_shared<Client>(accepted);
            Hub& hub = TheHub();
            {
                // The hello goes first: nothing else reaches the client before
                // it is listed.
                std::lock_guard<std::mutex> guard(hub.lock);
                client->OfferHello(HelloMessage(hub.table));
                hub.clients.push_back(client);
                hub.count.store(hub.clients.size(), std::memory_order_release);
            }
            if (!StartDetached([client] { Write(client); })) {
                Forget(client);
                client->connection.Shutdown();
            }
            loop.Watch(accepted, [client] { return Read(client); });
        });
}

bool SameDevice(const DeviceEntry& a, const DeviceEntry& b) {
    static constexpr std::array<std::uint8_t, 6> none{};
    return a.Address != none ? a.Address == b.Address : a.Name == b.Name;
}

}  // namespace

void StartFramedStreamListener() { StartDetached(Serve); }

bool HasFramedClients() { return TheHub().count.load(std::memory_order_acquire) != 0; }

std::uint64_t MonotonicMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void NoteCharacteristic(std::uint16_t index, std::uint16_t valueHandle, std::uint16_t characteristic) {
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> guard(hub.lock);
    hub.characteristics[std::uint32_t{index} << 16 | valueHandle] = characteristic;
}

std::uint16_t NoteRegistration(const DeviceEntry& device, std::uint16_t valueHandle, std::uint16_t characteristic) {
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> guard(hub.lock);
    auto& list = hub.registrations;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].Handle == valueHandle && SameDevice(list[i].Device, device)) {
            list[i].Characteristic = characteristic;
            return static_cast<std::uint16_t>(i + 1);
        }
    }
    if (list.size() >= 0xFFFF) return 0;
    DeviceEntry who;
    who.Address = device.Address;
    who.Name = device.Name;
    list.push_back({std::move(who), valueHandle, characteristic});
    return static_cast<std::uint16_t>(list.size());
}

void PublishNotification(std::uint64_t timestamp, std::uint16_t index, std::uint16_t valueHandle,
                         const unsigned char* value, std::size_t size, std::uint16_t registration) {
    Hub& hub = TheHub();
    if (hub.count.load(std::memory_order_acquire) == 0) return;
    std::string body = Sequenced(timestamp);
    const std::size_t indexAt = body.size();
    Put16(body, index);
    const std::size_t characteristicAt = body.size();
    Put16(body, 0);
    std::uint16_t length = static_cast<std::uint16_t>(std::min<std::size_t>(size, 0xFFFF));
    Put16(body, length);
    body.append(reinterpret_cast<const char*>(value), length);
    const std::size_t addressAt = body.size();
    body.append(6, '\0');
    auto put16At = [&body](std::size_t at, std::uint16_t v) {
        body[at] = static_cast<char>(v & 0xFF);
        body[at + 1] = static_cast<char>(v >> 8);
    };
    std::lock_guard<std::mutex> guard(hub.lock);
    // The index is the one the client was last told: the table changes
    // under this lock, in the order its events are queued.
    std::array<std::uint8_t, 6> address{};
    if (registration != 0 && registration <= hub.registrations.size()) {
        const auto& r = hub.registrations[registration - 1];
        put16At(characteristicAt, r.Characteristic);
        auto row = std::find_if(hub.table.begin(), hub.table.end(),
                                [&](const DeviceEntry& d) { return SameDevice(d, r.Device); });
        put16At(indexAt, row != hub.table.end() ? row->Index : NoIndex);
        address = r.Device.Address;
    } else if (auto it = hub.characteristics.find(std::uint32_t{index} << 16 | valueHandle);
               it != hub.characteristics.end()) {
        put16At(characteristicAt, it->second);
    }
    std::copy(address.begin(), address.end(), body.begin() + static_cast<std::ptrdiff_t>(addressAt));
    OfferToAll(hub, Message(Notification, body));
}

void PublishDeviceTable(std::vector<DeviceEntry> table, bool rebuilt) {
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> guard(hub.lock);
    std::vector<std::string> events;
    for (const auto& now : table) {
        if (!now.Connected) continue;
        // A device that held an index before, its link up or not.
        bool before = false;
        for (const auto& old : hub.table) before = before || (old.Index != NoIndex && SameDevice(old, now));
        std::string own;
        PutEntry(own, now);
        events.push_back(Event(before ? Reconnected : Connected, now.Index, own));
    }
    for (const auto& old : hub.table) {
        if (old.Index == NoIndex) continue;
        bool still = false;
        for (const auto& now : table) still = still || (now.Connected && SameDevice(old, now));
        if (still) continue;
        std::string own;
        PutEntry(own, old);
        events.push_back(Event(Disconnected, old.Index, own));
    }
    if (rebuilt) {
        std::string own;
        PutTable(own, table);
        events.push_back(Event(ListRebuilt, NoIndex, own));
    }
    hub.table = std::move(table);
    for (const auto& e : events) OfferToAll(hub, e);
}

void PublishLinkChange(EventKind kind, const DeviceEntry& entry) {
    Hub& hub = TheHub();
    std::string own;
    PutEntry(own, entry);
    std::string message = Event(kind, entry.Index, own);
    std::lock_guard<std::mutex> guard(hub.lock);
    auto row = std::find_if(hub.table.begin(), hub.table.end(), [&](const DeviceEntry& d) { return SameDevice(d, entry); });
    if (row != hub.table.end() && row->Index == NoIndex && !entry.Connected)
        hub.table.erase(row);
    else if (row != hub.table.end())
        row->Connected = entry.Connected;
    else if (entry.Connected)
        hub.table.push_back(entry);
    OfferToAll(hub, std::move(message));
}

void PublishFirmwareProgress(std::uint16_t index, std::uint8_t image, std::uint32_t sent, std::uint32_t size) {
    Hub& hub = TheHub();
    if (hub.count.load(std::memory_order_acquire) == 0) return;
    std::string own;
    own.push_back(static_cast<char>(image));
    Put32(own, sent);
    Put32(own, size);
    std::string message = Event(FirmwareProgress, index, own);
    std::lock_guard<std::mutex> guard(hub.lock);
    OfferToAll(hub, message);
}

void PublishFirmwareEnd(std::uint16_t index, bool succeeded) {
    Hub& hub = TheHub();
    if (hub.count.load(std::memory_order_acquire) == 0) return;
    std::string message = Event(FirmwareEnd, index, std::string(1, succeeded ? '\0' : '\1'));
    std::lock_guard<std::mutex> guard(hub.lock);
    OfferToAll(hub, message);
}

std::array<std::uint8_t, 6> AddressFromHardwareId(const std::wstring& hardwareId) {
    std::array<std::uint8_t, 6> out{};
    std::wstring id = hardwareId.substr(0, hardwareId.find(L'\0'));
    if (id.size() < 12) return out;
    std::wstring hex = id.substr(id.size() - 12);
    auto digit = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        if (c >= L'A' && c <= L'F') return c - L'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 6; ++i) {
        int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return {};
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace kestrane::framed
