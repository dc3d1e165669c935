// kestrane-wine-devices: the simulated devices for the Windows build under
// Wine. It holds the host layer's device model (the device file, streams,
// battery, control writes, presence and link, the firmware update's device
// side) and answers the Windows stand-ins over loopback: each GATT and
// configuration-manager call is made here, on the host layer's own calls,
// and its results go back. kestrane-blesim drives the devices through
// <root>/ble.sock as it drives the host service's.
//
//   kestrane-wine-devices PORT_FILE
//
// KESTRANE_HOST_ROOT and KESTRANE_BLE_DEVICES as for the service. Writes the
// port it listens on (127.0.0.1) to PORT_FILE and prints "ready PORT".
// With WINEPREFIX set, also gives that prefix a link for every device and
// service interface: Wine opens "\\?\PATH" through dosdevices/<path in
// lower case>, which here points at drive_c/kestrane-devices/<address>.<nnnn>,
// whose name the stand-in reads back to know the interface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_nodes.h"
#include "platform/files.h"
#include "platform/gatt.h"
#include "platform/host/ble/device_simulator.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/host/host_control.h"
#include "standin/wire.h"

namespace {

using standin::Kind;
using standin::Op;
using standin::Reader;
using standin::Writer;

static_assert(sizeof(BTH_LE_GATT_SERVICE) == 24 && sizeof(BTH_LE_GATT_CHARACTERISTIC) == 36 &&
                  sizeof(BTH_LE_GATT_DESCRIPTOR) == 32 && offsetof(BTH_LE_GATT_DESCRIPTOR_VALUE, DataSize) == 72 &&
                  offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) == 4,
              "the records cross the wire as the 32-bit Windows layout");

// One peer: replies and events leave through one queue and one writer
// thread, so a device's callback never waits on a socket.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Owns the socket, which the destructor closes. The serving thread and the writer thread each
    // hold a shared owner, so the descriptor stays open until both have let go.
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }

    // Must be called once the object is held by a shared_ptr, because shared_from_this needs an
    // owner. The captured pointer keeps the connection alive until WriteLoop returns.
    void Start() {
        auto self = shared_from_this();
        std::thread([self] { self->WriteLoop(); }).detach();
    }

    // Never blocks; a peer that stops reading loses what does not fit.
    void Send(Writer& w) {
        const auto& m = w.Message();
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) return;
        // Up to 100000 queued messages are kept. Past that, each message is counted in dropped_
        // and discarded instead of making the caller wait.
        if (queue_.size() >= 100000) {
            ++dropped_;
            return;
        }
        queue_.emplace_back(m.begin(), m.end());
        ready_.notify_one();
    }

    // Uses shutdown rather than close. It wakes a recv blocked in Serve and makes further sends
    // fail, while the descriptor number stays valid until the destructor runs. Setting closed_
    // under the lock stops Send from queuing more.
    void Close() {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ready_.notify_one();
    }

    int fd() const { return fd_; }

private:
    void WriteLoop() {
        for (;;) {
            // Everything queued goes in one send: a stream of values costs a
            // send (and a receive on the other side) per batch.
            std::vector<std::uint8_t> m;
            {
                std::unique_lock<std::mutex> guard(lock_);
                ready_.wait(guard, [&] { return closed_ || !queue_.empty(); });
                // The loop returns here only when closed_ is set and nothing is queued. Messages
                // still queued after closing go on to send, where the shut-down socket fails and
                // the loop ends below.
                if (queue_.empty()) return;
                // Whole messages are gathered until at least 65536 bytes are taken. A single
                // larger message still goes in whole, so one batch can exceed that.
                while (!queue_.empty() && m.size() < 65536) {
                    m.insert(m.end(), queue_.front().begin(), queue_.front().end());
                    queue_.pop_front();
                }
            }
            for (std::size_t at = 0; at < m.size();) {
                // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE
                // ending the process. Partial sends repeat from the offset reached.
                ssize_t n = ::send(fd_, m.data() + at, m.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    Close();
                    return;
                }
                at += static_cast<std::size_t>(n);
            }
        }
    }

    int fd_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool closed_ = false;
    std::uint64_t dropped_ = 0;
};

// recv may return fewer bytes than asked, so this loops. A closed peer (0) or an error gives
// false, and any bytes already read are discarded.
bool ReadExactly(int fd, void* out, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (size) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Both conversions go code unit by code unit, without combining or splitting surrogate pairs.
// Narrow16 keeps only the low 16 bits of each wchar_t.
std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }
std::u16string Narrow16(const std::wstring& text) {
    std::u16string out;
    for (wchar_t c : text) out.push_back(static_cast<char16_t>(c));
    return out;
}

// ---- interfaces and their host handles

std::mutex handlesLock;
// Each interface is opened at most once and its handle is reused by every connection. The shown
// code keeps these handles for the life of the process.
std::map<std::string, HANDLE> handles;  // "<address>.<position>" -> the host's handle

// The host handle of the interface a key names: INVALID_HANDLE_VALUE for a
// key that names none (the host then answers as for any unknown handle).
HANDLE HandleFor(const standin::InterfaceKey& key) {
    // An empty address names no device.
    if (key.address.empty()) return INVALID_HANDLE_VALUE;
    std::wstring path;
    {
        host::BleWorld& world = host::World();
        std::lock_guard<std::mutex> guard(world.lock);
        auto dev = host::FindDevice(world, key.address);
        // The device found is accepted only if its address equals the key's exactly.
        if (!dev || dev->address != key.address) return INVALID_HANDLE_VALUE;
        // Position 0 is the device's own interface, and positions 1..N are its services in list
        // order, so position 2 is services[1]. A larger position leaves the path empty.
        if (key.position == 0)
            path = dev->interfacePath;
        else if (key.position <= dev->services.size())
            path = dev->services[key.position - 1].interfacePath;
    }
    if (path.empty()) return INVALID_HANDLE_VALUE;
    std::string name = key.address + "." + std::to_string(key.position);
    // The world lock is released before this lock is taken and before CreateFileW, so the two
    // locks are never held together.
    std::lock_guard<std::mutex> guard(handlesLock);
    auto found = handles.find(name);
    if (found != handles.end()) return found->second;
    // Opening under handlesLock means two requests cannot both open the same interface. A failed
    // open is not cached, so the next request tries again.
    HANDLE h = platform::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) handles[name] = h;
    return h;
}

// The address arrives as UTF-16 and is stored as one char per code unit, which keeps ASCII
// addresses intact. The 16-bit position follows it.
standin::InterfaceKey ReadKey(Reader& r) {
    standin::InterfaceKey key;
    auto text = r.Text();
    key.address.assign(text.begin(), text.end());
    key.position = r.U16();
    return key;
}

// A presence byte comes first, then the record's raw bytes. When the record is absent this returns
// false and leaves the caller's zeroed record alone. When it is present it returns Raw's result.
template <typename T>
bool ReadRecord(Reader& r, T& record) {
    return r.U8() ? r.Raw(&record, sizeof record) : false;
}

// ---- value-changed registrations

struct Forward {
    // Held weakly, so a registration does not keep a finished connection alive. Events that arrive
    // after that connection is gone are dropped in Forwarder.
    std::weak_ptr<Connection> to;
    std::uint32_t context = 0;
};

std::mutex forwardsLock;
// Keyed by the handle value sent back in the register reply, so UnregisterEvent's 64-bit value
// finds the entry. The map owns the Forward objects.
std::map<std::uint64_t, Forward*> forwards;  // by the host's event handle

// Runs on whatever thread the host calls back on. Going through Send's queue means it never waits
// on the socket. An event carries the kind, the context number, the attribute handle, and the
// value bytes.
void CALLBACK Forwarder(BTH_LE_GATT_EVENT_TYPE, PVOID out, PVOID context) {
    auto* f = static_cast<Forward*>(context);
    auto* event = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT*>(out);
    auto to = f->to.lock();
    if (!to || !event || !event->CharacteristicValue) return;
    Writer w;
    w.U8(static_cast<std::uint8_t>(Kind::Event)).U32(f->context).U16(event->ChangedAttributeHandle);
    w.Blob(event->CharacteristicValue->Data, event->CharacteristicValue->DataSize);
    to->Send(w);
}

// ---- the device-node agent

struct Agent {
    std::mutex lock;
    std::condition_variable done;
    std::weak_ptr<Connection> connection;
    // sent counts presence changes handed to the agent, and mirrored counts its AgentDone replies.
    // Change number n is taken as confirmed once n replies have arrived.
    std::uint64_t sent = 0, mirrored = 0;
};
// One agent slot: a later AgentHello replaces the connection an earlier one set.
Agent agent;

// Runs on the thread that changed a device's presence: the change is done
// once the Wine prefix's device nodes show it too.
void MirrorPresence(const std::string& address, bool present) {
    std::unique_lock<std::mutex> guard(agent.lock);
    auto to = agent.connection.lock();
    // With no agent connected, the change takes effect at once and nothing waits.
    if (!to) return;
    std::uint64_t number = ++agent.sent;
    Writer w;
    w.U8(static_cast<std::uint8_t>(Kind::Presence)).Text(std::u16string(address.begin(), address.end())).U8(present);
    to->Send(w);
    // Holding agent.lock while numbering and sending keeps message order the same as number order
    // across threads. The wait releases the lock for up to 20 seconds. A timeout is only reported,
    // and the change still returns.
    if (!agent.done.wait_for(guard, std::chrono::seconds(20), [&] { return agent.mirrored >= number; }))
        std::fprintf(stderr, "kestrane-wine-devices: the device-node agent did not mirror %s\n", address.c_str());
}

// The field order must match what the device-node agent reads back: address, present,
// has-interface, named, name, hardware ID count and IDs, interface path, service count, then each
// service's path and its 16-byte class GUID. The world lock is held throughout, so the list is one
// consistent snapshot.
void DescribeDevices(Writer& w) {
    host::BleWorld& world = host::World();
    std::lock_guard<std::mutex> guard(world.lock);
    w.U32(static_cast<std::uint32_t>(world.devices.size()));
    for (const auto& d : world.devices) {
        w.Text(std::u16string(d->address.begin(), d->address.end())).U8(d->present).U8(d->hasInterface);
        w.U8(d->name.has_value()).Text(d->name ? Narrow16(*d->name) : u"");
        w.U32(static_cast<std::uint32_t>(d->hardwareIds.size()));
        for (const auto& id : d->hardwareIds) w.Text(Narrow16(id));
        w.Text(Narrow16(d->interfacePath));
        w.U32(static_cast<std::uint32_t>(d->services.size()));
        for (const auto& s : d->services) w.Text(Narrow16(s.interfacePath)).Raw(&s.interfaceClass, sizeof(GUID));
    }
}

// ---- configuration-manager strings: UTF-16 on Windows

// Answers a string property with Windows' sizes (UTF-16 bytes), from the
// host's answer made with room to spare.
template <typename Call>
void StringProperty(Reader& r, Writer& w, Call call) {
    // Reads the fields in exactly the order PropertyRequest writes them.
    bool keyGiven = r.U8();
    DEVPROPKEY key{};
    r.Raw(&key.fmtid, sizeof(GUID));
    key.pid = r.U32();
    bool typeGiven = r.U8(), sizeGiven = r.U8();
    ULONG size = r.U32();
    bool bufferGiven = r.U8();
    ULONG flags = r.U32();
    DEVPROPTYPE type = 0;
    // The host is always given 64 KiB, whatever the caller offered. This keeps the host's buffer
    // check from depending on the caller's size. The Windows-side size check is made afterwards,
    // in UTF-16 bytes.
    std::vector<BYTE> room(65536);
    ULONG roomSize = static_cast<ULONG>(room.size());
    CONFIGRET cr = call(keyGiven ? &key : nullptr, typeGiven ? &type : nullptr, room.data(),
                        sizeGiven ? &roomSize : nullptr, flags);
    std::u16string text;
    if (cr == CR_SUCCESS) {
        // roomSize is the byte count the host returned, in its own WCHAR units. Dividing by
        // sizeof(WCHAR) gives the character count before narrowing.
        std::wstring wide(roomSize / sizeof(WCHAR), L'\0');
        std::memcpy(wide.data(), room.data(), wide.size() * sizeof(WCHAR));
        text = Narrow16(wide);
        ULONG needed = static_cast<ULONG>(text.size() * 2);
        // The needed size is in UTF-16 bytes. For a 12-character string, needed is 24. No buffer,
        // or a stated size below 24, turns success into CR_BUFFER_SMALL with size 24.
        if (!bufferGiven || size < needed) cr = CR_BUFFER_SMALL;
        size = needed;
    }
    w.U32(cr).U32(type).U32(size);
    if (cr == CR_SUCCESS)
        w.Text(text);
    else
        w.Text(u"");
}

// A presence flag, then the text. An absent ID arrives as empty text, and the flag alone tells the
// two apart.
std::wstring ReadOptionalText(Reader& r, bool& given) {
    given = r.U8();
    return Wide(r.Text());
}

// ---- one request

void Answer(const std::shared_ptr<Connection>& from, Op op, Reader& r) {
    Writer w;
    w.U8(static_cast<std::uint8_t>(Kind::Reply));
    switch (op) {
    case Op::GetServices: {
        auto key = ReadKey(r);
        USHORT capacity = r.U16();
        bool bufferGiven = r.U8(), actualGiven = r.U8();
        ULONG flags = r.U32();
        // A buffer is made only when the caller gave one, sized to the caller's capacity. The host
        // therefore sees the same null and capacity combination the caller passed.
        std::vector<BTH_LE_GATT_SERVICE> buffer(bufferGiven ? capacity : 0);
        USHORT actual = 0;
        HRESULT hr = platform::BluetoothGATTGetServices(HandleFor(key), capacity, bufferGiven ? buffer.data() : nullptr,
                                                        actualGiven ? &actual : nullptr, flags);
        // At most the buffer's records are copied. If the host reports 5 services for a capacity
        // of 3, actual crosses as 5 but only 3 records go with it. A failed call sends none.
        std::size_t copied = SUCCEEDED(hr) ? std::min<std::size_t>(actual, buffer.size()) : 0;
        w.U32(static_cast<std::uint32_t>(hr)).U16(actual).Blob(buffer.data(), copied * sizeof(BTH_LE_GATT_SERVICE));
        break;
    }
    case Op::GetCharacteristics: {
        auto key = ReadKey(r);
        BTH_LE_GATT_SERVICE service{};
        bool serviceGiven = ReadRecord(r, service);
        USHORT capacity = r.U16();
        bool bufferGiven = r.U8(), actualGiven = r.U8();
        ULONG flags = r.U32();
        std::vector<BTH_LE_GATT_CHARACTERISTIC> buffer(bufferGiven ? capacity : 0);
        USHORT actual = 0;
        HRESULT hr = platform::BluetoothGATTGetCharacteristics(HandleFor(key), serviceGiven ? &service : nullptr, capacity,
                                                               bufferGiven ? buffer.data() : nullptr,
                                                               actualGiven ? &actual : nullptr, flags);
        std::size_t copied = SUCCEEDED(hr) ? std::min<std::size_t>(actual, buffer.size()) : 0;
        w.U32(static_cast<std::uint32_t>(hr)).U16(actual).Blob(buffer.data(), copied * sizeof(BTH_LE_GATT_CHARACTERISTIC));
        break;
    }
    case Op::GetDescriptors: {
        auto key = ReadKey(r);
        BTH_LE_GATT_CHARACTERISTIC characteristic{};
        bool given = ReadRecord(r, characteristic);
        USHORT capacity = r.U16();
        bool bufferGiven = r.U8(), actualGiven = r.U8();
        ULONG flags = r.U32();
        std::vector<BTH_LE_GATT_DESCRIPTOR> buffer(bufferGiven ? capacity : 0);
        USHORT actual = 0;
        HRESULT hr = platform::BluetoothGATTGetDescriptors(HandleFor(key), given ? &characteristic : nullptr, capacity,
                                                           bufferGiven ? buffer.data() : nullptr,
                                                           actualGiven ? &actual : nullptr, flags);
        std::size_t copied = SUCCEEDED(hr) ? std::min<std::size_t>(actual, buffer.size()) : 0;
        w.U32(static_cast<std::uint32_t>(hr)).U16(actual).Blob(buffer.data(), copied * sizeof(BTH_LE_GATT_DESCRIPTOR));
        break;
    }
    case Op::SetDescriptorValue: {
        auto key = ReadKey(r);
        BTH_LE_GATT_DESCRIPTOR descriptor{};
        bool given = ReadRecord(r, descriptor);
        bool valueGiven = r.U8();
        // The value record crosses in two parts: its raw head up to DataSize, then the data as a
        // blob of at most MaxValue bytes. Here it is rebuilt with DataSize taken from the data's
        // real length.
        std::vector<std::uint8_t> head = r.Blob(offsetof(BTH_LE_GATT_DESCRIPTOR_VALUE, DataSize));
        std::vector<std::uint8_t> data = r.Blob(standin::MaxValue);
        ULONG flags = r.U32();
        std::vector<std::uint8_t> record(sizeof(BTH_LE_GATT_DESCRIPTOR_VALUE) + data.size());
        std::memcpy(record.data(), head.data(), std::min(head.size(), record.size()));
        auto* value = reinterpret_cast<BTH_LE_GATT_DESCRIPTOR_VALUE*>(record.data());
        value->DataSize = static_cast<ULONG>(data.size());
        if (!data.empty()) std::memcpy(value->Data, data.data(), data.size());
        HRESULT hr = platform::BluetoothGATTSetDescriptorValue(HandleFor(key), given ? &descriptor : nullptr,
                                                               valueGiven ? value : nullptr, flags);
        w.U32(static_cast<std::uint32_t>(hr));
        break;
    }
    case Op::RegisterEvent: {
        auto key = ReadKey(r);
        auto type = static_cast<BTH_LE_GATT_EVENT_TYPE>(r.U32());
        bool parameterGiven = r.U8();
        USHORT count = r.U16();
        // Room is made for at least one characteristic even when count is 0, so the registration
        // record always has a valid Characteristics array. Reading stops early if the request is
        // cut.
        std::vector<std::uint8_t> parameter(offsetof(BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION, Characteristics) +
                                            std::max<std::size_t>(count, 1) * sizeof(BTH_LE_GATT_CHARACTERISTIC));
        auto* registration = reinterpret_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION*>(parameter.data());
        registration->NumCharacteristics = count;
        for (USHORT i = 0; i < count && r.Ok(); ++i) r.Raw(&registration->Characteristics[i], sizeof(BTH_LE_GATT_CHARACTERISTIC));
        bool callbackGiven = r.U8(), handleGiven = r.U8();
        ULONG flags = r.U32();
        // The Forward is made before the host call because the host receives it as callback
        // context. Its context number is the request's last field.
        auto* forward = new Forward{from, r.U32()};
        BLUETOOTH_GATT_EVENT_HANDLE handle = nullptr;
        HRESULT hr = platform::BluetoothGATTRegisterEvent(HandleFor(key), type, parameterGiven ? registration : nullptr,
                                                          callbackGiven ? Forwarder : nullptr, forward,
                                                          handleGiven ? &handle : nullptr, flags);
        // On success, the map takes ownership under the handle value. On failure there is no
        // registration to unregister later, so the Forward is freed here.
        if (SUCCEEDED(hr)) {
            std::lock_guard<std::mutex> guard(forwardsLock);
            forwards[reinterpret_cast<std::uintptr_t>(handle)] = forward;
        } else {
            delete forward;
        }
        // The handle crosses as 64 bits whatever the pointer width, and comes back unchanged in
        // UnregisterEvent.
        w.U32(static_cast<std::uint32_t>(hr)).U64(reinterpret_cast<std::uintptr_t>(handle));
        break;
    }
    case Op::UnregisterEvent: {
        // The same integer this process sent in the RegisterEvent reply, turned back into the
        // host's handle.
        std::uint64_t handle = r.U64();
        ULONG flags = r.U32();
        HRESULT hr = platform::BluetoothGATTUnregisterEvent(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)),
                                                            flags);
        if (SUCCEEDED(hr)) {
            // The host calls no callback of it once this returned.
            std::lock_guard<std::mutex> guard(forwardsLock);
            auto found = forwards.find(handle);
            if (found != forwards.end()) {
                delete found->second;
                forwards.erase(found);
            }
        }
        w.U32(static_cast<std::uint32_t>(hr));
        break;
    }
    case Op::GetCharacteristicValue: {
        auto key = ReadKey(r);
        BTH_LE_GATT_CHARACTERISTIC characteristic{};
        bool given = ReadRecord(r, characteristic);
        // The caller's size is capped at 64 KiB, and the buffer holds at least the value header.
        // This bounds the allocation for any request.
        ULONG size = std::min<ULONG>(r.U32(), 65536);
        bool valueGiven = r.U8(), requiredGiven = r.U8();
        ULONG flags = r.U32();
        std::vector<std::uint8_t> value(std::max<ULONG>(size, sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE)));
        USHORT required = 0;
        HRESULT hr = platform::BluetoothGATTGetCharacteristicValue(
            HandleFor(key), given ? &characteristic : nullptr, size,
            valueGiven ? reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(value.data()) : nullptr,
            requiredGiven ? &required : nullptr, flags);
        w.U32(static_cast<std::uint32_t>(hr)).U16(required);
        if (SUCCEEDED(hr) && valueGiven) {
            auto* v = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(value.data());
            // The bytes sent are bounded by the caller's size minus the header. With a size of 8
            // and Data at offset 4, at most 4 bytes go out whatever DataSize says.
            w.Blob(v->Data, std::min<std::size_t>(v->DataSize, size - offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data)));
        } else {
            w.Blob(nullptr, 0);
        }
        break;
    }
    case Op::SetCharacteristicValue: {
        auto key = ReadKey(r);
        BTH_LE_GATT_CHARACTERISTIC characteristic{};
        bool given = ReadRecord(r, characteristic);
        bool valueGiven = r.U8();
        std::vector<std::uint8_t> data = r.Blob(standin::MaxValue);
        std::uint64_t reliable = r.U64();
        ULONG flags = r.U32();
        // At least one data byte is allocated, so an empty value still gets a complete record with
        // DataSize 0.
        std::vector<std::uint8_t> record(offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + std::max<std::size_t>(data.size(), 1));
        auto* value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(record.data());
        value->DataSize = static_cast<ULONG>(data.size());
        if (!data.empty()) std::memcpy(value->Data, data.data(), data.size());
        HRESULT hr = platform::BluetoothGATTSetCharacteristicValue(HandleFor(key), given ? &characteristic : nullptr,
                                                                   valueGiven ? value : nullptr, reliable, flags);
        w.U32(static_cast<std::uint32_t>(hr));
        break;
    }
    case Op::InterfaceProperty: {
        std::wstring path = Wide(r.Text());
        StringProperty(r, w, [&](const DEVPROPKEY* key, DEVPROPTYPE* type, PBYTE buffer, PULONG size, ULONG flags) {
            return platform::CM_Get_Device_Interface_PropertyW(path.c_str(), key, type, buffer, size, flags);
        });
        break;
    }
    case Op::NodeProperty: {
        DEVINST node = r.U32();
        StringProperty(r, w, [&](const DEVPROPKEY* key, DEVPROPTYPE* type, PBYTE buffer, PULONG size, ULONG flags) {
            return platform::CM_Get_DevNode_PropertyW(node, key, type, buffer, size, flags);
        });
        break;
    }
    case Op::InterfaceListSize: {
        bool lengthGiven = r.U8(), classGiven = r.U8();
        GUID interfaceClass{};
        r.Raw(&interfaceClass, sizeof interfaceClass);
        bool idGiven = false;
        std::wstring id = ReadOptionalText(r, idGiven);
        ULONG flags = r.U32();
        ULONG length = 0;
        CONFIGRET cr = platform::CM_Get_Device_Interface_List_SizeW(lengthGiven ? &length : nullptr,
                                                                   classGiven ? &interfaceClass : nullptr,
                                                                   idGiven ? id.data() : nullptr, flags);
        w.U32(cr).U32(length);
        break;
    }
    case Op::InterfaceList: {
        bool classGiven = r.U8();
        GUID interfaceClass{};
        r.Raw(&interfaceClass, sizeof interfaceClass);
        bool idGiven = false;
        std::wstring id = ReadOptionalText(r, idGiven);
        bool bufferGiven = r.U8();
        // The caller's length is capped at 1 << 18 characters (262144).
        ULONG length = std::min<ULONG>(r.U32(), 1u << 18);
        ULONG flags = r.U32();
        // At least one character is allocated, so data() points at real storage when the length is
        // 0. Resizing afterwards sends exactly the caller's length, embedded terminators included.
        std::wstring buffer(std::max<ULONG>(length, 1), L'\0');
        CONFIGRET cr = platform::CM_Get_Device_Interface_ListW(classGiven ? &interfaceClass : nullptr,
                                                              idGiven ? id.data() : nullptr,
                                                              bufferGiven ? buffer.data() : nullptr, length, flags);
        buffer.resize(length);
        w.U32(cr).Text(cr == CR_SUCCESS ? Narrow16(buffer) : u"");
        break;
    }
    case Op::LocateNode: {
        bool nodeGiven = r.U8(), idGiven = false;
        std::wstring id = ReadOptionalText(r, idGiven);
        ULONG flags = r.U32();
        DEVINST node = 0;
        CONFIGRET cr = platform::CM_Locate_DevNodeW(nodeGiven ? &node : nullptr, idGiven ? id.data() : nullptr, flags);
        w.U32(cr).U32(node);
        break;
    }
    case Op::NodeStatus: {
        bool statusGiven = r.U8(), problemGiven = r.U8();
        DEVINST node = r.U32();
        ULONG flags = r.U32();
        ULONG status = 0, problem = 0;
        CONFIGRET cr = platform::CM_Get_DevNode_Status(statusGiven ? &status : nullptr, problemGiven ? &problem : nullptr,
                                                      node, flags);
        w.U32(cr).U32(status).U32(problem);
        break;
    }
    case Op::AgentHello: {
        DescribeDevices(w);
        std::lock_guard<std::mutex> guard(agent.lock);
        // The devices are described first and the connection is recorded after. From then on every
        // presence change is mirrored to this connection.
        agent.connection = from;
        break;
    }
    case Op::AgentDone: {
        std::lock_guard<std::mutex> guard(agent.lock);
        ++agent.mirrored;
        agent.done.notify_all();
        // The agent posts this without waiting, so returning here skips both the truncation check
        // and the reply.
        return;  // no reply
    }
    default:
        // An unknown operation ends the connection without a reply.
        from->Close();
        return;
    }
    if (!r.Ok()) {
        from->Close();  // a cut request: the peer is not one of ours
        return;
    }
    from->Send(w);
}

void Serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>(fd);
    connection->Start();
    std::vector<std::uint8_t> body;
    for (;;) {
        std::uint8_t head[4];
        if (!ReadExactly(fd, head, 4)) break;
        // The 4-byte little-endian length covers the whole body, operation byte included. A length
        // of 0, or one above MaxMessage, ends the connection.
        std::uint32_t size = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
        if (size == 0 || size > standin::MaxMessage) break;
        body.resize(size);
        if (!ReadExactly(fd, body.data(), size)) break;
        // The first body byte is the operation, and the reader sees only the bytes after it.
        Reader r(body.data() + 1, size - 1);
        Answer(connection, static_cast<Op>(body[0]), r);
    }
    // Once reading ends, the writer is woken and the socket shut, so both threads finish.
    connection->Close();
}

// Lower-cases only A to Z and narrows each character to one byte.
std::string Lower(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
    return out;
}

bool LinkInterfaces(const std::string& prefix) {
    std::vector<std::pair<std::wstring, std::string>> links;  // interface path -> target file name
    {
        host::BleWorld& world = host::World();
        std::lock_guard<std::mutex> guard(world.lock);
        for (const auto& d : world.devices) {
            char name[32];
            // The file's suffix is the interface's position in four hex digits: 0000 for the
            // device, then services from 1, so the tenth service is ".000a". These are the
            // positions that HandleFor resolves.
            if (d->hasInterface) links.emplace_back(d->interfacePath, d->address + ".0000");
            for (std::size_t s = 0; s < d->services.size(); ++s) {
                std::snprintf(name, sizeof name, "%s.%04zx", d->address.c_str(), s + 1);
                links.emplace_back(d->services[s].interfacePath, name);
            }
        }
    }
    std::string folder = prefix + "/drive_c/kestrane-devices";
    std::string dosdevices = prefix + "/dosdevices";
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    for (const auto& [path, file] : links) {
        // A FIFO, not a file: Wine checks share modes on regular files only,
        // and a device interface opens again while an earlier handle on it
        // is open (a reconnect does). Opened for reading and writing, it
        // never blocks and nothing is ever read from it.
        std::string target = folder + "/" + file;
        ::unlink(target.c_str());
        // Any earlier FIFO is removed first, so running again over the same prefix does not fail
        // with EEXIST.
        if (::mkfifo(target.c_str(), 0600) != 0) {
            std::perror(("kestrane-wine-devices: " + target).c_str());
            return false;
        }
        // The "\\?\" prefix is stripped and the rest is lower-cased to form the link's name under
        // dosdevices.
        std::string name = Lower(path.rfind(L"\\\\?\\", 0) == 0 ? path.substr(4) : path);
        std::string link = dosdevices + "/" + name;
        ::unlink(link.c_str());
        if (::symlink(target.c_str(), link.c_str()) != 0) {
            std::perror(("kestrane-wine-devices: " + link).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrane-wine-devices PORT_FILE\n");
        return 2;
    }
    ::setenv("KESTRANE_BLE_BACKEND", "simulated", 1);  // this process's own devices are the model
    // Read only for the ready line.
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(host::World().lock);
        count = host::World().devices.size();
    }
    const char* prefix = std::getenv("WINEPREFIX");
    // The prefix's links are made before the presence hook and the simulator start, so no device
    // can be driven before its interface exists.
    if (prefix && *prefix && !LinkInterfaces(prefix)) return 1;
    // From here on, each presence change waits in MirrorPresence until the agent has confirmed it.
    host::SetPresenceHook(MirrorPresence);
    host::StartDeviceSimulatorServer();

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so the system picks one, and getsockname reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("kestrane-wine-devices: listen");
        return 1;
    }
    unsigned port = ntohs(address.sin_port);
    {
        // The port is written under a temporary name and then renamed, so a reader of PORT_FILE
        // sees either no file or the whole line.
        std::string temporary = std::string(argv[1]) + ".new";
        std::ofstream(temporary) << port << "\n";
        if (std::rename(temporary.c_str(), argv[1]) != 0) {
            std::perror("kestrane-wine-devices: port file");
            return 1;
        }
    }
    std::printf("ready %u (%zu devices)\n", port, count);
    std::fflush(stdout);
    for (;;) {
        // A failed accept is retried after 100 ms instead of ending the server.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // One detached thread per connection, which runs alongside that connection's writer
        // thread.
        std::thread(Serve, fd).detach();
    }
}
