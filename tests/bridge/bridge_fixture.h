// kestrane-bridge beside the service on simulated devices, and the programs
// others wrote that receive what it sends: each runs in the background with
// its output in a file, and ends with the test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service_on_devices.h"

namespace kestrane::e2e {

// A program in the background, its standard output and error in one file.
class Spawned {
public:
    Spawned(const std::string& program, const std::vector<std::string>& args, const fs::path& output,
            const std::vector<std::string>& env = {})
        : output_(output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) envText.push_back(*e);
        envText.insert(envText.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    ~Spawned() { Stop(SIGKILL); }

    bool Started() const { return pid_ > 0; }
    // Ends it with `signal` and waits (2 s, then SIGKILL); its exit status, or -1.
    int Stop(int signal = SIGTERM) {
        if (pid_ <= 0) return status_;
        ::kill(pid_, signal);
        int status = 0;
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = 0;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    std::string Output() const { return ReadFile(output_); }

private:
    fs::path output_;
    pid_t pid_ = 0;
    int status_ = -1;
};

// Waits (`seconds` at most) until `done` holds.
inline bool Eventually(const std::function<bool()>& done, double seconds = 10) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A port nobody uses now, of `type` (SOCK_DGRAM or SOCK_STREAM).

// `count` different free ports: each is held while the next is picked, so
// the kernel cannot hand out one twice.
inline std::vector<int> FreePorts(int type, int count) {
    std::vector<int> fds, ports;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        fds.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds) ::close(fd);
    return ports;
}

inline int FreePort(int type) { return FreePorts(type, 1)[0]; }

// Whether some program listens on UDP `port` (IPv4 or IPv6).
inline bool UdpBound(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::string text = ReadFile(table);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string slot, local;
            words >> slot >> local;
            if (local.size() > 6 && local.compare(local.size() - 5, 5, std::string(hex).substr(0, 5)) == 0) return true;
        }
    }
    return false;
}

inline bool TcpOpen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline const std::string Bridge = Program("kestrane-bridge");

inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The service on two simulated devices, with helpers to start the bridge and
// to subscribe through it.
class BridgeTest : public ServiceOnTwoDevices {
protected:
    fs::path File(const std::string& name) const { return Root() / name; }

    // Starts kestrane-bridge with `args`, subscribed to Ring-A1's four
    // streams, and waits until every stream of Ring-A1 is on (each then
    // notified once with `primer`'s value).
    std::unique_ptr<Spawned> StartBridge(std::vector<std::string> args) {
        for (const char* s : {"pose6d", "point2d", "button", "gesture"}) {
            args.push_back("--subscribe");
            args.push_back(s);
            args.push_back("Ring-A1");
        }
        auto bridge = std::make_unique<Spawned>(Bridge, args, File("bridge.log"));
        EXPECT_TRUE(Eventually([&] { return bridge->Output().find("connected to the framed stream") != std::string::npos; }))
            << bridge->Output();
        for (const auto& [c, value] : Primers())
            EXPECT_TRUE(Eventually([&, c = c, value = value] {
                return Blesim({"notify", "Ring-A1", c, value}).out == "sent\n";
            })) << c;
        return bridge;
    }
    static std::vector<std::pair<std::string, std::string>> Primers() {
        return {{"0205", PoseHex({1, 1, 1, 1, 1, 1})}, {"0206", "01000100"}, {"0207", "00"}, {"0208", "00"}};
    }
};

}  // namespace kestrane::e2e
