// Subscribers of port 20001 for fanout_bench: they check every frame and
// time it from its stamp.
#include "bench_subscribers.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Retries 500 times, 10 ms apart, about five seconds in all, so a client started with its server
// waits for port 20001 to listen; -1 if it never does. A socket whose connect failed is replaced
// by a new one, with the receive buffer set again before connecting.
int Connect(int receiveBuffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(20001);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    return -1;
}

// `partial` holds the bytes of a frame not yet whole. `next` is the number expected once the first
// frame has set `started`, and `frames` counts frames since the warm-up ended.
struct Subscriber {
    int fd = -1;
    std::string partial;
    bool started = false;
    std::uint32_t next = 0;
    std::uint64_t frames = 0;
};

// Picks index p*(size-1), truncated, by a partial sort in place, and returns it in microseconds:
// five latencies at p 0.99 give k 3, the second largest. Returns 0 when nothing was timed.
double Percentile(std::vector<std::uint32_t>& v, double p) {
    if (v.empty()) return 0;
    std::size_t k = static_cast<std::size_t>(p * (v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k] / 1000.0;
}

// Prints: frames/s per subscriber, p50 and p99 latency in microseconds, frames
// lost on the way in (numbers skipped), frames wrong (torn, out of order or
// mistagged).
}  // namespace

int Client(int count, double seconds, bool gapsAllowed, bool withStalled) {
    // First in the service's list, so every frame meets it before the others;
    // the smallest receive buffer, so its socket is full within moments.
    int stalled = -1;
    if (withStalled && (stalled = Connect(1)) < 0) {
        std::cerr << "cannot connect to port 20001\n";
        return 1;
    }
    std::vector<Subscriber> subs;
    for (int i = 0; i < count; ++i) {
        int fd = Connect();
        if (fd < 0) {
            std::cerr << "cannot connect to port 20001\n";
            return 1;
        }
        subs.emplace_back();
        subs.back().fd = fd;
    }
    std::vector<pollfd> fds;
    for (auto& s : subs) fds.push_back({s.fd, POLLIN, 0});
    std::vector<std::uint32_t> latencies;
    latencies.reserve(1 << 22);
    std::uint64_t gaps = 0, wrong = 0;
    // After 300 ms of warm-up the counts start over, so the timed window is `seconds` long and
    // `least / seconds` is a rate. `wrong` is kept, so a bad warm-up frame still fails the run.
    auto warm = Clock::now() + std::chrono::milliseconds(300);
    auto end = warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    bool counting = false;
    char buffer[1 << 16];
    while (Clock::now() < end) {
        if (!counting && Clock::now() >= warm) {
            counting = true;
            for (auto& s : subs) s.frames = 0;
            latencies.clear();
            gaps = 0;
        }
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < subs.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Zero or less means the service closed the socket or it failed, which ends the run
            // with 1.
            ssize_t n = ::recv(subs[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                std::cerr << "subscriber " << i << " was closed\n";
                return 1;
            }
            Subscriber& s = subs[i];
            s.partial.append(buffer, static_cast<std::size_t>(n));
            std::uint64_t now = Now();
            std::size_t at = 0;
            // Only whole 14-byte frames are read here; the rest waits in `partial` for the next
            // receive. For example, 20 bytes give one frame and keep 6.
            for (; at + FrameSize <= s.partial.size(); at += FrameSize) {
                const auto* f = reinterpret_cast<const unsigned char*>(s.partial.data() + at);
                std::uint64_t stamp = 0;
                std::uint32_t number = 0;
                for (int k = 0; k < 8; ++k) stamp |= static_cast<std::uint64_t>(f[k]) << (8 * k);
                for (int k = 0; k < 4; ++k) number |= static_cast<std::uint32_t>(f[8 + k]) << (8 * k);
                // The first frame may carry any number. With next 5 and number 8, three frames
                // count as lost, and the frame is also wrong unless gaps are allowed. A lower
                // number is wrong but loses nothing, and `next` then follows the frame just read.
                bool inOrder = !s.started || number == s.next || (gapsAllowed && number > s.next);
                if (f[12] != 0 || f[13] != 0 || stamp > now || !inOrder) ++wrong;
                if (s.started && number > s.next) gaps += number - s.next;
                s.started = true;
                s.next = number + 1;
                ++s.frames;
                if (counting && stamp <= now) latencies.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(now - stamp, ~0u)));
            }
            s.partial.erase(0, at);
        }
    }
    // The slowest subscriber sets the reported rate.
    std::uint64_t least = ~0ull;
    for (auto& s : subs) least = std::min(least, s.frames);
    if (stalled >= 0) ::close(stalled);
    std::printf("%.0f %.1f %.1f %llu %llu\n", least / seconds, Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(wrong));
    return wrong ? 2 : 0;
}

// Raises the open-file soft limit to the hard one, then connects until COUNT or the first failure.
// Prints the count, flushed at once, then holds the sockets until standard input ends.
int Idle(int count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = Connect();
        if (fd < 0) break;
        fds.push_back(fd);
    }
    std::printf("%zu\n", fds.size());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

}  // namespace bench
