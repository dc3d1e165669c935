// kestrane-demo-client: what a client of the running service sees.
//
//   kestrane-demo-client [SECONDS] DEVICE...
//
// Connects to the notification stream (20001) and the data socket (20000),
// names each DEVICE on the name channel (19999) and subscribes to its pose6D
// stream (control code 130), prints the frames decoded for SECONDS (default
// 3), then asks for the device-name list (133) and each device's battery
// level (148). Control codes go through the service manager, as
// `kestrane-sc control KestraneService CODE` would send them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/service_control.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

class Connection {
public:
    explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    explicit operator bool() const { return fd_ >= 0; }

    void Send(const std::string& text) const { (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

    // Whatever arrives within `wait`; returns at the first bytes after
    // `atLeast` have come.
    Bytes Receive(std::chrono::milliseconds wait, std::size_t atLeast = 1) const {
        Bytes got;
        auto deadline = Clock::now() + wait;
        while (got.size() < atLeast) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            std::uint8_t buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

private:
    int fd_;
};

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Hex(const Bytes& bytes) {
    std::string out;
    char two[4];
    for (auto b : bytes) {
        std::snprintf(two, sizeof two, "%02x ", b);
        out += two;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

int Int16(const Bytes& b, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)));
}

class Service {
public:
    Service()
        : manager_(platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)),
          service_(manager_ ? platform::OpenServiceW(manager_.get(), L"KestraneService",
                                                     SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS)
                            : nullptr) {}
    explicit operator bool() const { return service_.valid(); }

    bool Control(DWORD code) const {
        SERVICE_STATUS status{};
        if (platform::ControlService(service_.get(), code, &status)) return true;
        std::printf("   control code %u failed: error %u\n", static_cast<unsigned>(code),
                    static_cast<unsigned>(platform::GetLastError()));
        return false;
    }

private:
    platform::UniqueServiceHandle manager_;
    platform::UniqueServiceHandle service_;
};

// The target device of the next command: its name on port 19999.
bool Name(const Connection& names, const std::string& device) {
    names.Send(device);
    Bytes reply = names.Receive(std::chrono::seconds(2), 4);
    std::printf("-> 19999  \"%s\"    <- \"%s\"\n", device.c_str(), Text(reply).c_str());
    return reply.size() == 4;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    int seconds = 3;
    if (argc > 1 && std::atoi(argv[1]) > 0) {
        seconds = std::atoi(argv[1]);
        first = 2;
    }
    std::vector<std::string> devices(argv + first, argv + argc);
    if (devices.empty()) {
        std::fputs("usage: kestrane-demo-client [SECONDS] DEVICE...\n", stderr);
        return 2;
    }

    Service service;
    if (!service) {
        std::fprintf(stderr, "KestraneService is not installed under this host root (error %u)\n",
                     static_cast<unsigned>(platform::GetLastError()));
        return 1;
    }
    Connection frames(20001), data(20000), names(19999);
    if (!frames || !data || !names) {
        std::fputs("cannot connect to the service's ports 19999, 20000 and 20001: is it running?\n", stderr);
        return 1;
    }

    std::puts("== name exchange and pose6D subscription (control code 130)");
    for (const auto& device : devices) {
        if (!Name(names, device)) return 1;
        std::printf("   control 130 (subscribe pose6D of %s)\n", device.c_str());
        if (!service.Control(130)) return 1;
    }

    std::printf("\n== frames on port 20001 for %d s: 12 bytes of pose6D, then the 2-byte device index\n", seconds);
    std::map<int, int> counts;
    Bytes pending;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        Bytes got = frames.Receive(left);
        pending.insert(pending.end(), got.begin(), got.end());
        constexpr std::size_t FrameSize = 14;
        std::size_t at = 0;
        for (; at + FrameSize <= pending.size(); at += FrameSize) {
            Bytes frame(pending.begin() + static_cast<long>(at), pending.begin() + static_cast<long>(at + FrameSize));
            int index = frame[12] | (frame[13] << 8);
            ++counts[index];
            const char* name = index < static_cast<int>(devices.size()) ? devices[index].c_str() : "?";
            std::printf("   device %d (%-8s) x=%6d y=%6d z=%6d yaw=%6d pitch=%6d roll=%6d   [%s]\n", index, name,
                        Int16(frame, 0), Int16(frame, 2), Int16(frame, 4), Int16(frame, 6), Int16(frame, 8),
                        Int16(frame, 10), Hex(frame).c_str());
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
    for (const auto& [index, count] : counts) std::printf("   device %d: %d frames\n", index, count);
    frames.Send("x");  // anything sent ends the subscription

    std::puts("\n== device names (control code 133): names back to back, then END, on port 19999");
    if (!service.Control(133)) return 1;
    Bytes list;
    while (Text(list).size() < 3 || Text(list).substr(Text(list).size() - 3) != "END") {
        Bytes more = names.Receive(std::chrono::seconds(2));
        if (more.empty()) break;
        list.insert(list.end(), more.begin(), more.end());
    }
    std::printf("   <- \"%s\"\n", Text(list).c_str());

    std::puts("\n== battery level (control code 148): 4 bytes, little-endian, on port 20000");
    for (const auto& device : devices) {
        if (!Name(names, device)) return 1;
        if (!service.Control(148)) return 1;
        Bytes level = data.Receive(std::chrono::seconds(2), 4);
        if (level.size() != 4) {
            std::printf("   no answer for %s\n", device.c_str());
            return 1;
        }
        std::printf("   <- [%s]  battery of %s: %u%%\n", Hex(level).c_str(), device.c_str(),
                    static_cast<unsigned>(level[0] | (level[1] << 8) | (level[2] << 16) | (level[3] << 24)));
    }
    return counts.empty() ? 1 : 0;
}
