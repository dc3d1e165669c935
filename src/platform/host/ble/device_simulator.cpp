#include "platform/host/ble/device_simulator.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/host/ble/device_world.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/host/host_control.h"
#include "platform/host/hex.h"
#include "platform/host/host_root.h"
#include "platform/host/posix_io.h"
#include "platform/text.h"

namespace host {
namespace {

std::string Usage() {
    return "usage: kestrane-blesim list | notify DEVICE CHAR HEX | set DEVICE CHAR HEX | present DEVICE on|off |"
           " link DEVICE up|down |"
           " writes DEVICE CHAR | image DEVICE N | nak DEVICE\n";
}

bool ParseChar(const std::string& text, USHORT& value) {
    if (text.empty() || text.size() > 4) return false;
    for (char c : text)
        if (HexDigitValue(c) < 0) return false;
    value = static_cast<USHORT>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

bool Exists(const std::string& device) {
    BleWorld& world = World();
    std::lock_guard<std::mutex> guard(world.lock);
    return FindDevice(world, device) != nullptr;
}

// Only a link that has lost values says so.
std::string DropsText(std::uint64_t dropped) {
    return dropped ? " dropped " + std::to_string(dropped) : std::string();
}

CommandResult Refuse(const std::string& message) { return {1, "", message + "\n"}; }

std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = RetryOnEintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
        if (n <= 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

sockaddr_un SocketAddress(bool& fits) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (HostRoot() / "ble.sock").string();
    fits = path.size() < sizeof address.sun_path;
    if (fits) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

void Serve(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        UniqueFd client(fd);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string request;
        char c;
        while (request.size() < 65536 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') request += c;
        std::istringstream in(request);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        CommandResult r = RunDeviceCommand(words);
        SendAll(fd, std::to_string(r.status) + "\n" + (r.status ? r.err : r.out));
    }
}

}  // namespace

CommandResult RunDeviceCommand(const std::vector<std::string>& w) {
    if (w.empty()) return Refuse(Usage());
    const std::string& cmd = w[0];
    if (cmd == "list" && w.size() == 1) {
        BleWorld& world = World();
        std::lock_guard<std::mutex> guard(world.lock);
        std::string out;
        for (const auto& d : world.devices)
            out += d->address + " " + (d->name ? platform::ToUtf8(*d->name) : std::string("-")) + " " +
                   (d->present ? "present" : "absent") + DropsText(d->link->Dropped()) + "\n";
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
        if (!DeviceWrites(device, characteristic)) return Refuse("no such characteristic: " + w[2]);
        return {0, NotifyFromDevice(device, characteristic, bytes) ? "sent\n" : "not sent\n", ""};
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
    if (!UsesSimulatedDevices()) return;  // the devices are elsewhere (BlueZ, or its simulator)
    bool fits = false;
    sockaddr_un address = SocketAddress(fits);
    if (!fits) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(address.sun_path);  // left by an earlier run
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    std::thread(Serve, fd).detach();
}

CommandResult SendDeviceCommand(const std::vector<std::string>& words) {
    bool fits = false;
    sockaddr_un address = SocketAddress(fits);
    if (!fits) return Refuse("host root path too long for its socket");
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Refuse("the service is not running (no device simulator at " + std::string(address.sun_path) + ")");
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    if (!SendAll(fd.get(), line + "\n")) return Refuse("the service closed the device simulator");
    std::string reply = ReadAll(fd.get());
    auto newline = reply.find('\n');
    if (newline == std::string::npos) return Refuse("the service closed the device simulator");
    CommandResult r;
    r.status = reply.substr(0, newline) == "0" ? 0 : 1;
    (r.status ? r.err : r.out) = reply.substr(newline + 1);
    return r;
}

}  // namespace host
