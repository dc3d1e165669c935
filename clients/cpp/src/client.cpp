/*
 * Implements the client over the service's TCP ports and its control channel. Framed-stream bytes
 * go from a Socket into FrameDecoder, which cuts them into type-and-length messages that
 * DecodeMessage turns into Hello, Notification or DeviceEvent values; FramedStream joins the two
 * and reads the hello first. Service drives a device in a fixed order: check the name against a
 * fresh hello's table, send the name on port 19999 and wait for its reply, send a control code
 * through the platform's control channel, and for reads take four bytes from its port 20000
 * connection.
 */
#include "kestrane/client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace kestrane::client {

namespace {

// The header's size is checked against this before the decoder waits for that many bytes, so a bad
// size fails at once instead of letting the buffer grow toward four gigabytes.
constexpr std::uint32_t MaxBody = 1u << 20;

// Builds the number from the last byte down, so bytes 34 12 with size 2 give 0x1234; the caller
// must have checked that the bytes exist.
std::uint64_t Le(const std::uint8_t* p, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Reading a body: every field is checked against the end.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t Take(int bytes) {
        Need(static_cast<std::size_t>(bytes));
        std::uint64_t v = Le(data_ + at_, bytes);
        at_ += static_cast<std::size_t>(bytes);
        return v;
    }
    // Returns a pointer into the body, not a copy: it is valid only as long as the body's buffer
    // is.
    const std::uint8_t* Bytes(std::size_t n) {
        Need(n);
        const std::uint8_t* p = data_ + at_;
        at_ += n;
        return p;
    }
    std::size_t At() const { return at_; }
    void Skip(std::size_t to) { at_ = to; }

private:
    // Every Take and Bytes goes through this check, so a short or truncated body surfaces as Error
    // instead of a read past the message.
    void Need(std::size_t n) const {
        if (at_ + n > size_) throw Error("message body too short");
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Two digits per byte, high nibble first: bytes AB 01 give "ab01"; a six-byte address gives twelve
// digits.
std::string HexOf(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// Each entry carries its own two-byte length, so fields after the name are skipped up to `end`.
// The fixed fields (index 2, address 6, connected 1, name length 1) take exactly 10 bytes, hence
// the minimum; the name is checked against `end` so it cannot run into the next entry.
Device ReadDevice(Reader& r) {
    std::size_t size = static_cast<std::size_t>(r.Take(2));
    std::size_t end = r.At() + size;
    if (size < 10) throw Error("device entry too short");
    Device d;
    d.Index = static_cast<std::uint16_t>(r.Take(2));
    d.Address = HexOf(r.Bytes(6), 6);
    d.Connected = r.Take(1) != 0;
    std::size_t nameSize = static_cast<std::size_t>(r.Take(1));
    if (r.At() + nameSize > end) throw Error("device name past its entry");
    const std::uint8_t* name = r.Bytes(nameSize);
    d.Name.assign(reinterpret_cast<const char*>(name), nameSize);
    // Goes through Bytes, so an entry claiming more than the body holds still throws.
    r.Bytes(end - r.At());  // later fields
    return d;
}

// A two-byte count, then that many entries; a count of zero gives an empty table.
std::vector<Device> ReadTable(Reader& r) {
    std::size_t count = static_cast<std::size_t>(r.Take(2));
    std::vector<Device> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(ReadDevice(r));
    return out;
}

// Unknown types give nullopt so the caller drops them. Bytes left after the known fields are
// ignored, since nothing checks that the reader reached the end.
std::optional<Message> DecodeMessage(std::uint16_t type, const std::uint8_t* body, std::size_t size) {
    Reader r(body, size);
    switch (type) {
        case 1: {
            Hello h;
            h.Version = static_cast<std::uint16_t>(r.Take(2));
            h.ClockBaseUs = r.Take(8);
            h.WallTimeUs = static_cast<std::int64_t>(r.Take(8));
            h.Devices = ReadTable(r);
            return h;
        }
        case 2: {
            Notification n;
            n.Sequence = static_cast<std::uint32_t>(r.Take(4));
            n.TimestampUs = r.Take(8);
            n.Index = static_cast<std::uint16_t>(r.Take(2));
            n.Characteristic = static_cast<std::uint16_t>(r.Take(2));
            std::size_t length = static_cast<std::size_t>(r.Take(2));
            const std::uint8_t* value = r.Bytes(length);
            n.Raw.assign(value, value + length);
            n.Decoded = DecodeValue(n.Characteristic, n.Raw);
            // The address follows the value only from services that send it; it is read when at
            // least six bytes remain, so older bodies leave Address empty.
            if (size - r.At() >= 6) n.Address = HexOf(r.Bytes(6), 6);
            return n;
        }
        case 3: {
            DeviceEvent e;
            e.Sequence = static_cast<std::uint32_t>(r.Take(4));
            e.TimestampUs = r.Take(8);
            // The kind is cast without a check; values outside the enum fall to the default case
            // below.
            e.Kind = static_cast<EventKind>(r.Take(2));
            e.Index = static_cast<std::uint16_t>(r.Take(2));
            switch (e.Kind) {
                case EventKind::Connected:
                case EventKind::Disconnected:
                case EventKind::Reconnected: e.About = ReadDevice(r); break;
                case EventKind::ListRebuilt: e.Devices = ReadTable(r); break;
                case EventKind::FirmwareProgress:
                    e.Image = static_cast<std::uint8_t>(r.Take(1));
                    e.Sent = static_cast<std::uint32_t>(r.Take(4));
                    e.Size = static_cast<std::uint32_t>(r.Take(4));
                    break;
                // A status byte of zero means the update succeeded.
                case EventKind::FirmwareEnd: e.Succeeded = r.Take(1) == 0; break;
                default: break;  // an event of a later version: its common fields only
            }
            return e;
        }
        default: return std::nullopt;
    }
}

#if defined(_WIN32)
using Native = SOCKET;
constexpr Native NoSocket = INVALID_SOCKET;
void CloseNative(Native s) { closesocket(s); }
long LastError() { return WSAGetLastError(); }
struct NetworkUp {
    NetworkUp() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
#else
using Native = int;
constexpr Native NoSocket = -1;
void CloseNative(Native s) { ::close(s); }
long LastError() { return errno; }
struct NetworkUp {};
#endif

}  // namespace

// Decodes only when the byte count matches the layout exactly (12 for pose6D, 4 for point2D, 1 for
// button and gesture); any other size or characteristic returns the bytes unchanged. Integers are
// signed little-endian: bytes FF FF give -1.
Value DecodeValue(std::uint16_t characteristic, const std::vector<std::uint8_t>& raw) {
    auto i16 = [&](std::size_t at) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(raw[at] | raw[at + 1] << 8));
    };
    if (characteristic == Pose6DCharacteristic && raw.size() == 12)
        return Pose6D{i16(0), i16(2), i16(4), i16(6), i16(8), i16(10)};
    if (characteristic == Point2DCharacteristic && raw.size() == 4) return Point2D{i16(0), i16(2)};
    if (characteristic == ButtonCharacteristic && raw.size() == 1) return Button{raw[0]};
    if (characteristic == GestureCharacteristic && raw.size() == 1) return Gesture{raw[0]};
    return raw;
}

// Once every fed byte has been consumed, the buffer restarts empty instead of growing behind
// start_.
void FrameDecoder::Feed(const void* bytes, std::size_t size) {
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    buffer_.insert(buffer_.end(), p, p + size);
}

// A header is six little-endian bytes, type (2) then body size (4). A message is consumed only
// once its whole body is present, so a body split across Feed calls is decoded when its last piece
// arrives; unknown types are consumed and the loop moves to the next message.
std::optional<Message> FrameDecoder::Next() {
    for (;;) {
        std::size_t available = buffer_.size() - start_;
        if (available < 6) return std::nullopt;
        const std::uint8_t* header = buffer_.data() + start_;
        auto type = static_cast<std::uint16_t>(Le(header, 2));
        auto size = static_cast<std::uint32_t>(Le(header + 2, 4));
        if (size > MaxBody) throw Error("message body larger than 1 MiB");
        if (available < 6 + std::size_t{size}) return std::nullopt;
        auto message = DecodeMessage(type, header + 6, size);
        start_ += 6 + std::size_t{size};
        // Consumed bytes are erased from the front only after more than 64 KiB of them, so the
        // move of the remaining bytes is not paid per message.
        if (start_ > 65536) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
        if (message) return message;
    }
}

// Each frame is `valueSize` value bytes then a two-byte little-endian index. With valueSize 12 and
// 30 pending bytes, two frames (28 bytes) are taken and 2 bytes stay in `pending` for the next
// call.
std::vector<LegacyFrame> TakeLegacyFrames(std::vector<std::uint8_t>& pending, std::size_t valueSize) {
    std::vector<LegacyFrame> out;
    std::size_t step = valueSize + 2, at = 0;
    for (; at + step <= pending.size(); at += step) {
        LegacyFrame f;
        f.Value.assign(pending.begin() + static_cast<std::ptrdiff_t>(at),
                       pending.begin() + static_cast<std::ptrdiff_t>(at + valueSize));
        f.Index = static_cast<std::uint16_t>(pending[at + valueSize] | pending[at + valueSize + 1] << 8);
        out.push_back(std::move(f));
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

// A TCP connection to the service.
class Socket {
public:
    // Resolves IPv4 only and connects to the first address found; the error number is taken before
    // the socket is closed.
    Socket(const std::string& host, std::uint16_t port) {
        // A function-local static, so the platform's network start-up runs once per process, on
        // the first connection.
        static NetworkUp up;
        (void)up;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
            throw Error("cannot resolve " + host);
        fd_ = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
        int rc = fd_ == NoSocket ? -1 : connect(fd_, found->ai_addr, static_cast<int>(found->ai_addrlen));
        freeaddrinfo(found);
        if (rc != 0) {
            long code = LastError();
            if (fd_ != NoSocket) CloseNative(fd_);
            fd_ = NoSocket;
            throw Error("cannot connect to " + host + ":" + std::to_string(port), code);
        }
    }
    ~Socket() {
        if (fd_ != NoSocket) CloseNative(fd_);
    }
    // Loops because send may take only part of the bytes; throws on the first failed send.
    void SendAll(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
#if defined(_WIN32)
            int n = send(fd_, bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
#else
            // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a
            // signal that ends the process.
            auto n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
#endif
            if (n <= 0) throw Error("send failed", LastError());
            at += static_cast<std::size_t>(n);
        }
    }
    // What arrives within `wait` (at most `capacity` bytes); empty on timeout
    // or when the service has closed.
    std::vector<std::uint8_t> Receive(std::chrono::milliseconds wait, std::size_t capacity = 65536) {
#if defined(_WIN32)
        WSAPOLLFD p{fd_, POLLRDNORM, 0};
        if (WSAPoll(&p, 1, static_cast<INT>(wait.count())) <= 0) return {};
#else
        pollfd p{fd_, POLLIN, 0};
        // A timeout or a poll failure returns empty without marking the connection closed; only a
        // readable socket whose recv yields nothing or fails sets closed_.
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
#endif
        std::vector<std::uint8_t> out(capacity);
        auto n = recv(fd_, reinterpret_cast<char*>(out.data()), static_cast<int>(capacity), 0);
        // Ready with nothing to read: the service closed or reset the connection.
        if (n <= 0) closed_ = true;
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    bool Closed() const { return closed_; }
    // Keeps one overall deadline and asks each Receive for no more than the bytes still missing,
    // so bytes of a later answer stay in the socket. Throws when the deadline passes or the
    // connection closes first.
    std::vector<std::uint8_t> ReceiveExactly(std::size_t count, std::chrono::milliseconds wait) {
        std::vector<std::uint8_t> got;
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (got.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            auto more = Receive(left, count - got.size());
            if (more.empty()) break;
            got.insert(got.end(), more.begin(), more.end());
        }
        if (got.size() < count) throw Error("the service did not answer");
        return got;
    }

private:
    Native fd_ = NoSocket;
    bool closed_ = false;
};

// Waits up to ten seconds; no message, or anything but a hello, throws, so a constructed stream
// has its hello.
FramedStream::FramedStream(const std::string& host, std::uint16_t port)
    : socket_(std::make_unique<Socket>(host, port)) {
    auto first = Next(std::chrono::seconds(10));
    if (!first || !std::holds_alternative<Hello>(*first)) throw Error("the framed stream did not begin with a hello");
    hello_ = std::get<Hello>(*first);
}

FramedStream::~FramedStream() = default;

bool FramedStream::Closed() const { return socket_->Closed(); }

// Messages already in the decoder are returned before any wait. Each receive gets only the time
// left to the deadline, so several partial reads together stay within `wait`; a receive that
// returns nothing ends the call.
std::optional<Message> FramedStream::Next(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (auto m = decoder_.Next()) return m;
        // A wait of 0 still takes what has already arrived.
        auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               deadline - std::chrono::steady_clock::now()));
        auto bytes = socket_->Receive(left);
        if (bytes.empty()) return std::nullopt;
        decoder_.Feed(bytes.data(), bytes.size());
    }
}

LegacyStream::LegacyStream(const std::string& host, std::uint16_t port)
    : socket_(std::make_unique<Socket>(host, port)) {}
LegacyStream::~LegacyStream() = default;
std::vector<std::uint8_t> LegacyStream::Receive(std::chrono::milliseconds wait) { return socket_->Receive(wait); }
bool LegacyStream::Closed() const { return socket_->Closed(); }
void LegacyStream::EndSubscription() { socket_->SendAll("x"); }

Service::Service(std::string host, std::string serviceName)
    : host_(std::move(host)), serviceName_(std::move(serviceName)) {}
Service::~Service() { Close(); }

// Undoes subscriptions newest first. A successful Unsubscribe erases its own record and a failure
// pops it here, so each pass shrinks the list by one and the loop ends even when the service is
// unreachable.
void Service::Close() noexcept {
    while (!subscribed_.empty()) {
        auto [device, characteristic] = subscribed_.back();
        try {
            Unsubscribe(device, characteristic);
        } catch (...) {
            subscribed_.pop_back();  // the service is gone: nothing is left subscribed
        }
    }
    // Later calls reopen these connections on demand.
    names_.reset();
    data_.reset();
}

// Names longer than NameLimit are refused without contacting the service; otherwise the table
// comes from a fresh framed-stream hello, so every check costs one connection. The error lists the
// known names joined by ", ".
void Service::CheckDevice(const std::string& device) {
    if (device.size() > NameLimit)
        throw UnknownDeviceError("device name \"" + device + "\" is longer than the " + std::to_string(NameLimit) +
                                 " bytes the service keeps");
    auto names = DeviceNames();
    if (std::find(names.begin(), names.end(), device) != names.end()) return;
    std::string known;
    for (const auto& n : names) known += (known.empty() ? "" : ", ") + n;
    throw UnknownDeviceError("no device \"" + device + "\" among the service's devices (" + known + ")");
}

// On Windows both handles are opened for each call; a failure after the manager opens is kept and
// thrown only once both handles are closed.
void Service::Control(std::uint32_t code) {
#if defined(_WIN32)
    std::wstring name(serviceName_.begin(), serviceName_.end());
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) throw Error("cannot open the service manager", static_cast<long>(GetLastError()));
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_USER_DEFINED_CONTROL);
    DWORD error = service ? 0 : GetLastError();
    if (service) {
        SERVICE_STATUS status{};
        if (!ControlService(service, code, &status)) error = GetLastError();
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    if (error) throw Error("control code " + std::to_string(code) + " failed", static_cast<long>(error));
#else
    // With HOME=/home/u, no KESTRANE_HOST_ROOT and the default service name, the socket is
    // /home/u/.kestrane-host/services/KestraneService/control.sock; an empty KESTRANE_HOST_ROOT
    // counts as unset, and /tmp stands in for a missing HOME.
    const char* root = std::getenv("KESTRANE_HOST_ROOT");
    std::string base = root && *root ? root : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/.kestrane-host";
    std::string path = base + "/services/" + serviceName_ + "/control.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit sun_path, hence >= rather than >.
    if (path.size() >= sizeof address.sun_path) throw Error("control socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        throw Error("the service is not running", 1062);
    }
    std::string request = "CONTROL " + std::to_string(code) + "\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    ::close(fd);
    // An answer starting with OK succeeds; "ERROR n" throws with n as the code; any other answer,
    // including the empty one left when the send or the read fails, throws with code 1053.
    if (answer.rfind("OK", 0) != 0) {
        long error = answer.rfind("ERROR ", 0) == 0 ? std::strtol(answer.c_str() + 6, nullptr, 10) : 1053;
        throw Error("control code " + std::to_string(code) + " failed", error);
    }
#endif
}

// The name connection is opened on first use and kept. The name goes as raw bytes with no length
// or terminator; the four-byte reply is discarded, but waiting for it means the control code that
// follows is sent only after the service has answered.
void Service::NameDevice(const std::string& name) {
    if (!names_) names_ = std::make_unique<Socket>(host_, NamePort);
    names_->SendAll(name);
    names_->ReceiveExactly(4, std::chrono::seconds(5));
}

namespace {
// The first code of each pair subscribes, the second unsubscribes; any other characteristic
// throws.
std::pair<std::uint32_t, std::uint32_t> SubscriptionCodes(std::uint16_t characteristic) {
    switch (characteristic) {
        case Point2DCharacteristic: return {128, 134};
        case GestureCharacteristic: return {129, 135};
        case Pose6DCharacteristic: return {130, 136};
        case ButtonCharacteristic: return {131, 147};
        default: throw Error("no subscription for that characteristic");
    }
}
}  // namespace

// The characteristic is checked first, so an unsupported one throws before any connection; the
// record is added only after Control returns, so a refused code leaves nothing for Close to undo.
void Service::Subscribe(const std::string& device, std::uint16_t characteristic) {
    auto codes = SubscriptionCodes(characteristic);
    CheckDevice(device);
    NameDevice(device);
    Control(codes.first);
    subscribed_.emplace_back(device, characteristic);
}

// Does not call CheckDevice. After the service accepts the code, one matching record is removed if
// there is one; an unsubscribe this object never recorded is still sent.
void Service::Unsubscribe(const std::string& device, std::uint16_t characteristic) {
    auto codes = SubscriptionCodes(characteristic);
    NameDevice(device);
    Control(codes.second);
    auto held = std::find(subscribed_.begin(), subscribed_.end(), std::make_pair(device, characteristic));
    if (held != subscribed_.end()) subscribed_.erase(held);
}

// The result is four little-endian bytes from the data connection, read within five seconds after
// the control code is handled.
std::uint32_t Service::Read(const std::string& device, std::uint32_t code) {
    CheckDevice(device);
    // The latest connection on the data port receives the results.
    if (!data_) data_ = std::make_unique<Socket>(host_, DataPort);
    NameDevice(device);
    Control(code);
    auto bytes = data_->ReceiveExactly(4, std::chrono::seconds(5));
    auto value = static_cast<std::uint32_t>(Le(bytes.data(), 4));
    if (value == ReadFailedValue) throw ReadFailedError("the read of \"" + device + "\" failed");
    return value;
}

std::uint32_t Service::BatteryLevel(const std::string& device) { return Read(device, 148); }
std::uint32_t Service::FirmwareInfo(const std::string& device) { return Read(device, 149); }

// No result is read from the data port for this code.
void Service::StartFirmwareUpdate(const std::string& device) {
    CheckDevice(device);
    NameDevice(device);
    Control(146);
}

// Sent without naming or checking any device.
void Service::ReconnectDevices() { Control(145); }

// Each call opens its own framed stream, uses only the hello's table and closes the stream on
// return; NoIndex entries are dropped and the rest ordered by index.
std::vector<std::string> Service::DeviceNames() {
    FramedStream stream(host_);
    // A device keeps its index while its link is down, and has none
    // (however connected) until a reconnect gives it one.
    std::vector<Device> connected;
    for (const auto& d : stream.GetHello().Devices)
        if (d.Index != NoIndex) connected.push_back(d);
    std::sort(connected.begin(), connected.end(), [](const Device& a, const Device& b) { return a.Index < b.Index; });
    std::vector<std::string> names;
    for (const auto& d : connected) names.push_back(d.Name);
    return names;
}

}  // namespace kestrane::client
