// Driving the built programs as a user would: a temporary host root, the
// programs run as child processes, and TCP clients of the service's ports.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrane::e2e {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Where the build put the programs (set by the build).
inline std::string Program(const std::string& name) { return std::string(KESTRANE_BIN_DIR) + "/" + name; }
inline const std::string ServiceProgram = Program("kestrane-service");

struct Result {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << "status " << r.status << ", stdout \"" << r.out << "\", stderr \"" << r.err << "\"";
}

// Table cases print as their `what`.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.what, os) {
    return os << c.what;
}

// Runs `program` with `args` in the current environment and waits for it
// (at most 60 s, then it is killed).
inline Result Run(const std::string& program, const std::vector<std::string>& args = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Result result;
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        result.err = "cannot run " + program;
        return result;
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && Clock::now() < deadline) {
        if (::poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) {
            ::kill(pid, SIGKILL);
            ::close(f.fd);
        }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A live process that is not a zombie.
inline bool ProcessRuns(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Moves this process, and every program it starts from now on, to a network
// of its own with only a loopback interface, so other programs on the machine
// that use the service's fixed ports cannot get in the way. False when not
// allowed (no privilege): the machine's network is used then.
inline bool IsolateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) ::close(fd);
    return up;
}

inline bool PortFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A TCP client of one of the service's ports on this machine.
class Client {
public:
    // A receive buffer size > 0 makes a client that fills up quickly.
    explicit Client(int port, int receiveBuffer = 0) {
        // The listeners come up on the service's own threads soon after RUNNING.
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Connected() const { return fd_ >= 0; }

    void Send(const std::string& text) const { (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // Sends what can go at once: 1 when some bytes went, 0 when none could
    // (the service is not reading), -1 when the connection is over.
    int SendNow(const std::string& text) const {
        ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) return 1;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
    // Closes the sending side only: the client still receives.
    void ShutdownSend() const { ::shutdown(fd_, SHUT_WR); }

    // Receives until `count` bytes have come or `wait` has passed.
    Bytes Receive(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
        Bytes got;
        auto deadline = Clock::now() + wait;
        while (got.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            std::uint8_t buffer[4096];
            ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - got.size()), 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    // Receives until the text ends with `end`.
    std::string ReceiveUntil(const std::string& end, std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
        std::string text;
        auto deadline = Clock::now() + wait;
        while (text.size() < end.size() || text.compare(text.size() - end.size(), end.size(), end) != 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            Bytes more = Receive(1, left);
            if (more.empty()) break;
            text.push_back(static_cast<char>(more[0]));
        }
        return text;
    }

private:
    int fd_ = -1;
};

inline Bytes HexBytes(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The device worlds a scenario can run against.
enum class Backend { Simulated, Bluez };
inline std::ostream& operator<<(std::ostream& os, Backend b) {
    return os << (b == Backend::Simulated ? "simulated" : "bluez");
}
struct BackendName {
    std::string operator()(const ::testing::TestParamInfo<Backend>& info) const {
        return info.param == Backend::Simulated ? "Simulated" : "Bluez";
    }
};

// A private bus with kestrane-bluez-sim on it serving the host root's device
// file (scripts/bluez-sim.sh); this process and the programs it starts use
// it as their system bus. Both end with the object.
class BluezBus {
public:
    bool Start(const std::vector<std::string>& simOptions = {}) {
        ::setenv("KESTRANE_BLUEZ_SIM", Program("kestrane-bluez-sim").c_str(), 1);
        Result r = Run(std::string(KESTRANE_SOURCE_DIR) + "/scripts/bluez-sim.sh", simOptions);
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "DBUS_SYSTEM_BUS_ADDRESS") address_ = value;
            if (key == "DBUS_PID") bus_ = static_cast<pid_t>(std::stol(value));
            if (key == "SIM_PID") sim_ = static_cast<pid_t>(std::stol(value));
        }
        error_ = r.err;
        if (r.status != 0 || address_.empty()) return false;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        ::setenv("KESTRANE_BLE_BACKEND", "bluez", 1);
        return true;
    }
    // The simulator alone ends (a BlueZ that leaves the bus).
    void StopSimulator() { End(sim_); }
    void StopBus() { End(bus_); }
    const std::string& Error() const { return error_; }
    pid_t SimulatorPid() const { return sim_; }
    ~BluezBus() {
        End(sim_);
        End(bus_);
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    static void End(pid_t& pid) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, WNOHANG);
        }
        pid = 0;
    }
    std::string address_, error_;
    pid_t bus_ = 0, sim_ = 0;
};

// Each test gets a host root of its own, and ends every service process it
// started there, whatever happened.
class HostRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrane-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("KESTRANE_HOST_ROOT", root_.c_str(), 1);
        ::unsetenv("KESTRANE_BLE_DEVICES");
        ::unsetenv("KESTRANE_SERVICE_NAME");
        // The simulated devices, whatever the machine has; a BlueZ scenario
        // says otherwise.
        ::setenv("KESTRANE_BLE_BACKEND", "simulated", 1);
    }

    void TearDown() override {
        if (HasFailure()) {
            if (ReadFile(root_ / "debug.log").find("bind failed") != std::string::npos)
                std::cout << "NOTE: the service could not bind its ports: another program took them\n";
            for (const char* log : {"debug.log", "eventlog.jsonl"}) {
                std::string text = ReadFile(root_ / log);
                std::cout << "---- " << log << " (last 3000 bytes)\n"
                          << text.substr(text.size() > 3000 ? text.size() - 3000 : 0) << "\n";
            }
        }
        NotePid();
        for (pid_t pid : pids_)
            if (ProcessRuns(pid)) ::kill(pid, SIGKILL);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The service's process, as its pid file names it; remembered for clean-up.
    pid_t NotePid() {
        std::ifstream in(ServiceDirectory() / "pid");
        long pid = 0;
        if (!(in >> pid) || pid <= 0) return 0;
        pids_.insert(static_cast<pid_t>(pid));
        return static_cast<pid_t>(pid);
    }

    // The service's fixed ports: in a network of this test's own where one can
    // be made (as root), else the machine's, where another program may hold
    // them for a while.
    void TakeFixedPorts() {
        if (!IsolateNetwork()) std::cout << "NOTE: running on the machine's network\n";
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!(PortFree(19999) && PortFree(20000) && PortFree(20001)) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(PortFree(19999) && PortFree(20000) && PortFree(20001))
            << "ports 19999, 20000 and 20001 are taken by another program";
    }

    // Waits (10 s at most) until the service's debug output holds `text` at
    // least `count` times: how a test sees what a listener did.
    bool LoggedAtLeast(const std::string& text, std::size_t count) const {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::string log = ReadFile(root_ / "debug.log");
            std::size_t found = 0;
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
            if (found >= count) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const fs::path& Root() const { return root_; }
    fs::path ServiceDirectory() const { return root_ / "services" / "KestraneService"; }
    void WriteDevices(const std::string& json) const { std::ofstream(root_ / "ble-devices.json") << json; }

    Result Service(const std::vector<std::string>& args = {}) const { return e2e::Run(ServiceProgram, args); }
    Result Sc(const std::vector<std::string>& args) {
        Result r = e2e::Run(Program("kestrane-sc"), args);
        NotePid();
        return r;
    }
    Result Blesim(const std::vector<std::string>& args) const { return e2e::Run(Program("kestrane-blesim"), args); }

private:
    fs::path root_;
    std::set<pid_t> pids_;
};

}  // namespace kestrane::e2e
