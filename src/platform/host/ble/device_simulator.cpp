/*
 * Runs a command socket at <root>/ble.sock inside the service process and provides the client
 * calls that drive it. StartDeviceSimulatorServer binds the socket, owner-only, and hands it to
 * one detached Serve thread. Serve reads one line per connection and splits it into words. A bare
 * "replay" passes the connection to a detached Replay thread; any other line runs
 * RunDeviceCommand, and the reply is a status line followed by its text. On the client side,
 * SendDeviceCommand and SendReplay connect, write their lines, and Answer reads until the service
 * closes, splitting the reply at its first newline. Device state is read and changed under the
 * world's lock.
 */
#include "platform/host/ble/device_simulator.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/host/ble/device_world.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/host/host_control.h"
#include "platform/host/hex.h"
#include "platform/host/host_root.h"
#include "platform/host/posix_io.h"
#include "platform/host/printable.h"
#include "platform/text.h"

namespace host {
namespace {

std::string Usage() {
    return "usage: kestrane-blesim list | notify DEVICE CHAR HEX | set DEVICE CHAR HEX | present DEVICE on|off |"
           " link DEVICE up|down |"
           " writes DEVICE CHAR | image DEVICE N | nak DEVICE | replay FILE [--speed X] [--loop]\n";
}

// Accepts one to four hex digits, so strtoul can never exceed a USHORT; "2a37" gives 0x2A37, while
// "12345" and "" are refused.
bool ParseChar(const std::string& text, USHORT& value) {
    if (text.empty() || text.size() > 4) return false;
    for (char c : text)
        if (HexDigitValue(c) < 0) return false;
    value = static_cast<USHORT>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

// The lookup happens under the world lock, which is released when this returns.
bool Exists(const std::string& device) {
    BleWorld& world = World();
    std::lock_guard<std::mutex> guard(world.lock);
    return FindDevice(world, device) != nullptr;
}

// Only a link that has lost values says so.
std::string DropsText(std::uint64_t dropped) {
    // For example, 3 gives " dropped 3", and 0 gives nothing.
    return dropped ? " dropped " + std::to_string(dropped) : std::string();
}

// Status 1 with the message on standard error; the newline is added here.
CommandResult Refuse(const std::string& message) { return {1, "", message + "\n"}; }

// Why a notification the device was asked to send did not go.
std::string NotSentReason(const std::string& device, USHORT characteristic) {
    BleWorld& world = World();
    std::lock_guard<std::mutex> guard(world.lock);
    auto dev = FindDevice(world, device);
    if (!dev) return "no such device";
    if (!dev->present) return "the device is absent";
    if (!dev->linkUp) return "its link is down";
    auto* c = dev->FindByValue(characteristic);
    if (!c) return "no such characteristic";
    if (!c->record.IsNotifiable && !c->record.IsIndicatable) return "the characteristic does not notify";
    return "notifications are off (nobody subscribed)";
}

// Reads until the peer closes or recv fails, and returns whatever arrived, so a failure partway
// through yields a shortened reply rather than an error.
std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = RetryOnEintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
        if (n <= 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// The path must fit together with its terminating NUL: it fits only when its length is less than
// sun_path's size. When it does not fit, sun_path stays zeroed and the caller must not use the
// address.
sockaddr_un SocketAddress(bool& fits) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (HostRoot() / "ble.sock").string();
    fits = path.size() < sizeof address.sun_path;
    if (fits) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A replay connection. After its first line come "MICROSECONDS DEVICE CHAR
// HEX" lines, each due that long after the first line came, then "end"; the
// counts are the answer. The sender writes ahead and this side keeps the
// time, so a frame's moment depends on one clock and no connection. A sender
// that goes away (no "end") stops the replay at once. It has a thread of its
// own so that other commands go on during a long replay; the devices
// themselves are guarded by the world's lock.
class Replay {
public:
    // Frame offsets count from here, which is just after Serve has read the "replay" line.
    explicit Replay(UniqueFd client) : client_(std::move(client)), start_(std::chrono::steady_clock::now()) {}

    void Run() {
        timeval none{0, 0};  // a recording may pause for longer than a command may
        ::setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        std::string line;
        // When the sender closes without "end", the loop ends and no answer is sent.
        while (NextLine(line)) {
            if (line == "end") return Answer();
            std::uint64_t offset = 0;
            std::string device;
            USHORT characteristic = 0;
            std::optional<std::vector<BYTE>> value;
            // Only the first malformed line is reported; later valid frames are still played.
            if (!Parse(line, offset, device, characteristic, value)) {
                if (refused_.empty()) refused_ = "not a frame: " + line + "\n";
                continue;
            }
            if (!WaitUntil(start_ + std::chrono::microseconds(offset))) return;  // the sender went away
            // Each frame counts as either sent or missed, according to whether NotifyFromDevice
            // delivered it.
            ++(NotifyFromDevice(device, characteristic, *value) ? sent_ : missed_);
        }
    }

private:
    // The device stands between the time and the last two words, and may be
    // a name with spaces in it.
    static bool Parse(const std::string& line, std::uint64_t& offset, std::string& device, USHORT& characteristic,
                      std::optional<std::vector<BYTE>>& value) {
        // Example: "1500 my pad 0205 0a0b" gives offset 1500, device "my pad", characteristic
        // 0x0205 and value {0x0a, 0x0b}.
        auto first = line.find(' '), last = line.rfind(' ');
        // The last == 0 test keeps last - 1 from wrapping around.
        auto middle = last == std::string::npos || last == 0 ? std::string::npos : line.rfind(' ', last - 1);
        if (first == std::string::npos || middle == std::string::npos || middle <= first) return false;
        char* end = nullptr;
        offset = std::strtoull(line.c_str(), &end, 10);
        // The number must end exactly at the first space, so "12x dev 0205 00" is refused. A first
        // value of zero rejects a line that starts with a space.
        if (end != line.c_str() + first || first == 0) return false;
        device = line.substr(first + 1, middle - first - 1);
        // The assignment stores ParseHex's result and tests whether it holds a value, so *value is
        // engaged whenever Parse returns true.
        return !device.empty() && ParseChar(line.substr(middle + 1, last - middle - 1), characteristic) &&
               (value = ParseHex(line.substr(last + 1)));
    }

    // Bytes after the last complete line wait in pending_. A trailing fragment with no newline is
    // dropped when the connection ends.
    bool NextLine(std::string& line) {
        for (;;) {
            auto end = pending_.find('\n');
            if (end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return true;
            }
            char buf[4096];
            ssize_t n = RetryOnEintr([&] { return ::recv(client_.get(), buf, sizeof buf, 0); });
            if (n <= 0) return false;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Sleeps until `due` while watching for the sender's end; false if it ended.
    bool WaitUntil(std::chrono::steady_clock::time_point due) {
        // Only POLLRDHUP is requested, so frames the sender wrote ahead do not wake the wait; only
        // a hangup, an error or the timeout does.
        for (;;) {
            auto left = due - std::chrono::steady_clock::now();
            pollfd p{client_.get(), POLLRDHUP, 0};
            timespec wait{0, 0};
            // A frame already overdue gets a zero wait, which polls once for a hangup and then
            // returns.
            if (left > left.zero()) {
                auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            }
            int ready = ::ppoll(&p, 1, &wait, nullptr);
            if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
            // Any other wake-up, such as a signal or a timeout that fires early, goes round again
            // with the time recomputed.
            if (ready == 0 && std::chrono::steady_clock::now() >= due) return true;
        }
    }

    void Answer() {
        std::string answer = "replayed " + std::to_string(sent_) + " frames\n";
        if (missed_)
            answer += std::to_string(missed_) + " frames not delivered (nobody subscribed, or no such device or"
                      " characteristic)\n";
        // The layout matches what the client's Answer parses: "0", or "1" plus the first refused
        // line, followed by the counts.
        SendAll(client_.get(), (refused_.empty() ? "0\n" : "1\n" + refused_) + answer);
    }

    UniqueFd client_;
    std::chrono::steady_clock::time_point start_;
    // pending_ holds bytes received but not yet split into lines. refused_ holds the first
    // malformed line.
    std::string pending_, refused_;
    std::uint64_t sent_ = 0, missed_ = 0;
};

void Serve(int listener) {
    for (;;) {
        // Connections are served one at a time on this thread; only replays move to threads of
        // their own.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Other failures, such as running out of descriptors, pause before retrying so the
            // loop does not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(ExhaustionPauseMs));
            continue;
        }
        UniqueFd client(fd);
        // The limit keeps a client that never sends its line from holding up every other client
        // for more than five seconds.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The request is read one byte at a time so nothing past its newline is consumed; a
        // replay's frame lines stay in the socket for Replay to read.
        std::string request;
        char c;
        while (request.size() < 65536 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') request += c;
        std::istringstream in(request);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        // Only "replay" with no further words starts a replay.
        if (words == std::vector<std::string>{"replay"}) {
            std::thread([replay = std::make_shared<Replay>(std::move(client))] { replay->Run(); }).detach();
            continue;
        }
        CommandResult r = RunDeviceCommand(words);
        // A status line, then standard output on success or standard error on refusal.
        SendAll(fd, std::to_string(r.status) + "\n" + (r.status ? r.err : r.out));
    }
}

}  // namespace

// Every command except "list" names a device in w[1]. The device is checked before the other
// arguments, so an unknown device is reported first.
CommandResult RunDeviceCommand(const std::vector<std::string>& w) {
    if (w.empty()) return Refuse(Usage());
    const std::string& cmd = w[0];
    if (cmd == "list" && w.size() == 1) {
        BleWorld& world = World();
        std::lock_guard<std::mutex> guard(world.lock);
        std::string out;
        // Each line shows the address, the name or "-", present or absent, " link down" when the
        // link is down, and any drop count.
        for (const auto& d : world.devices)
            // A device names itself: what it says is shown, never obeyed by a terminal.
            out += d->address + " " + (d->name ? Printable(platform::ToUtf8(*d->name)) : std::string("-")) + " " +
                   (d->present ? "present" : "absent") + (d->linkUp ? "" : " link down") +
                   DropsText(d->link->Dropped()) + "\n";
        return {0, out, ""};
    }
    if (w.size() < 2) return Refuse(Usage());
    const std::string& device = w[1];
    if (!Exists(device)) return Refuse("no such device: " + device);
    USHORT characteristic = 0;
    std::vector<BYTE> bytes;
    if ((cmd == "notify" || cmd == "set") && w.size() == 4) {
        if (!ParseChar(w[2], characteristic)) return Refuse("not a characteristic: " + w[2]);
        auto parsed = ParseHex(w[3]);
        if (!parsed) return Refuse("not hexadecimal bytes: " + w[3]);
        bytes = std::move(*parsed);
        if (cmd == "set") {
            if (!SetDeviceValue(device, characteristic, bytes)) return Refuse("no such characteristic: " + w[2]);
            return {0, "", ""};
        }
        // A null result from DeviceWrites serves here as the test that the characteristic exists.
        if (!DeviceWrites(device, characteristic)) return Refuse("no such characteristic: " + w[2]);
        if (NotifyFromDevice(device, characteristic, bytes)) return {0, "sent\n", ""};
        // A notification that was not sent still gives status 0, with its reason on standard
        // output.
        return {0, "not sent: " + NotSentReason(device, characteristic) + "\n", ""};
    }
    if (cmd == "present" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
        SetDevicePresent(device, w[2] == "on");
        return {0, "", ""};
    }
    if (cmd == "link" && w.size() == 3 && (w[2] == "up" || w[2] == "down")) {
        SetDeviceLink(device, w[2] == "up");
        return {0, "", ""};
    }
    if (cmd == "writes" && w.size() == 3) {
        if (!ParseChar(w[2], characteristic)) return Refuse("not a characteristic: " + w[2]);
        auto writes = DeviceWrites(device, characteristic);
        if (!writes) return Refuse("no such characteristic: " + w[2]);
        std::string out;
        for (const auto& v : *writes) out += HexText(v) + "\n";
        return {0, out, ""};
    }
    if (cmd == "image" && w.size() == 3) {
        char* end = nullptr;
        unsigned long n = std::strtoul(w[2].c_str(), &end, 10);
        // Refuses an empty word and any trailing characters, so "3" is accepted and "3a" is not.
        if (w[2].empty() || *end) return Refuse("not an image number: " + w[2]);
        auto image = ReceivedImage(device, n);
        if (!image) return Refuse("no image " + w[2] + " received from " + device);
        return {0, HexText(*image) + "\n", ""};
    }
    if (cmd == "nak" && w.size() == 2) {
        RefuseNextStart(device);
        return {0, "", ""};
    }
    return Refuse(Usage());
}

void StartDeviceSimulatorServer() {
    // When the socket path is too long or any socket step fails, the service runs without a
    // simulator socket and reports nothing.
    if (!UsesSimulatedDevices()) return;  // the devices are elsewhere (BlueZ, or its simulator)
    bool fits = false;
    sockaddr_un address = SocketAddress(fits);
    if (!fits) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(address.sun_path);  // left by an earlier run
    // Whoever may connect acts on the devices: the owner alone.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0600) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    // The listening descriptor now belongs to the Serve thread, which runs for the rest of the
    // process.
    std::thread(Serve, fd).detach();
}

namespace {

// `failure` is set only when the returned descriptor is invalid.
UniqueFd Connect(CommandResult& failure) {
    bool fits = false;
    sockaddr_un address = SocketAddress(fits);
    if (!fits) {
        failure = Refuse("host root path too long for its socket");
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failure = Refuse("no simulated devices to act on: nothing serves " + std::string(address.sun_path) +
                         ". kestrane-blesim drives the simulated world only: a service running on simulated"
                         " devices, or kestrane-bluez-sim; a service on BlueZ has real devices, out of its reach");
        return UniqueFd();
    }
    return fd;
}

CommandResult Answer(int fd) {
    std::string reply = ReadAll(fd);
    auto newline = reply.find('\n');
    // A reply with no newline means the service closed before finishing its status line.
    if (newline == std::string::npos) return Refuse("the service closed the device simulator");
    CommandResult r;
    r.status = reply.substr(0, newline) == "0" ? 0 : 1;
    (r.status ? r.err : r.out) = reply.substr(newline + 1);
    return r;
}

}  // namespace

CommandResult SendDeviceCommand(const std::vector<std::string>& words) {
    CommandResult failure;
    UniqueFd fd = Connect(failure);
    if (!fd.valid()) return failure;
    std::string line;
    // Words are joined with single spaces and the server splits on whitespace, so a word that
    // contains spaces arrives as several words.
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    if (!SendAll(fd.get(), line + "\n")) return Refuse("the service closed the device simulator");
    return Answer(fd.get());
}

CommandResult SendReplay(const std::vector<ReplayFrame>& frames, double speed, bool loop) {
    // The !(speed > 0) test also refuses a NaN speed.
    if (frames.empty() || !(speed > 0)) return Refuse("nothing to replay");
    CommandResult failure;
    UniqueFd fd = Connect(failure);
    if (!fd.valid()) return failure;
    // The first frame goes a little after the start, so that the service has
    // it in hand before it is due.
    constexpr double Lead = 20000;
    // `span` runs from the first frame's time to the last frame's time.
    const std::uint64_t first = frames.front().atUs, span = frames.back().atUs - first;
    // A loop goes on after one mean spacing, as if the recording went on.
    const std::uint64_t pause = frames.size() > 1 ? span / (frames.size() - 1) : 100000;
    std::string text = "replay\n";
    for (std::uint64_t pass = 0;; ++pass) {
        for (const auto& f : frames) {
            // Example at speed 2: in pass 1, the frame at 300000 is due at 20000 + (450000 +
            // 300000) / 2 = 395000 µs.
            double at = Lead + static_cast<double>(pass * (span + pause) + (f.atUs - first)) / speed;
            char head[32];
            // The result is truncated to whole microseconds, as Parse reads it.
            std::snprintf(head, sizeof head, "%llu ", static_cast<unsigned long long>(at));
            char c[8];
            // Four lowercase hex digits, within ParseChar's limit.
            std::snprintf(c, sizeof c, " %04x ", f.characteristic);
            text += head + f.device + c + HexText(f.value) + "\n";
            // The service takes what it needs as it goes: a long loop waits here.
            if (text.size() >= 16384) {
                // The service reads only as frames fall due, so SendAll blocks here once the
                // socket buffer fills, and sending keeps pace with playback. With `loop`, only a
                // failed send ends the outer loop.
                if (!SendAll(fd.get(), text)) return Refuse("the service closed the device simulator during the replay");
                text.clear();
            }
        }
        if (!loop) break;
    }
    // "end" makes the service send its counts, which Answer then reads.
    if (!SendAll(fd.get(), text + "end\n")) return Refuse("the service closed the device simulator during the replay");
    return Answer(fd.get());
}

}  // namespace host
