/*
 * Test helpers that work on raw POSIX descriptors, outside the recorded and faultable platform
 * calls. They provide a loopback TCP client that owns one descriptor, a socket pair whose far end
 * it takes over, port lookups and an open-descriptor count. A LoopbackClient holds -1 when it is
 * not connected or is closed, and every method checks for that first. After a failed connect its
 * calls therefore return empty, zero or false.
 */
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/host/posix_io.h"
#include "platform/host/sockets/sockets_control.h"

namespace host {

// Any failure leaves fd_ at -1. SO_RCVBUF is set before connect, so the small buffer is in place
// from the start.
LoopbackClient::LoopbackClient(unsigned short port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LoopbackClient::~LoopbackClient() { Close(); }

bool LoopbackClient::Send(std::string_view bytes) {
    return fd_ >= 0 && SendAll(fd_, bytes);
}

// One deadline covers the whole wait, so EINTR retries and partial reads do not extend it. Each
// read asks for at most what is still missing, so no byte past count is consumed. The loop also
// stops when the peer closes or an error occurs.
std::string LoopbackClient::Receive(std::size_t count, std::chrono::milliseconds timeout) {
    std::string out;
    if (fd_ < 0) return out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        std::size_t want = count - out.size() < sizeof buffer ? count - out.size() : sizeof buffer;
        ssize_t n = ::recv(fd_, buffer, want, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string LoopbackClient::Pending() {
    std::string out;
    if (fd_ < 0) return out;
    char buffer[4096];
    for (;;) {
        // MSG_DONTWAIT ends the loop at the first read that would block, as well as on close or
        // error.
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

bool LoopbackClient::ClosedByPeer(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Data that arrives is read and dropped. Only a zero-byte read or a reset counts as
        // closed, and other errors count as not closed.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;
    }
}

void LoopbackClient::ShutdownSend() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LoopbackClient::Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void LoopbackClient::Reset() {
    if (fd_ < 0) return;
    // Linger on with a zero timeout makes close send a reset instead of a FIN.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}

std::size_t LoopbackClient::DrainUntilClosed() {
    std::size_t total = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = fd_ < 0 ? 0 : RetryOnEintr([&] { return ::recv(fd_, buffer, sizeof buffer, 0); });
        if (n <= 0) return total;
        total += static_cast<std::size_t>(n);
    }
}

std::uintptr_t LocalPair(LoopbackClient& client) {
    int pair[2];
    // On failure the result is all ones and client keeps its old descriptor. On success the
    // client's old descriptor is closed first.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return ~std::uintptr_t{0};
    client.Close();
    client.fd_ = pair[1];
    return static_cast<std::uintptr_t>(pair[0]);
}

unsigned short LoopbackClient::LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

unsigned short PeerPort(std::uintptr_t socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Values above INT_MAX cannot be descriptors, so they return 0 without a lookup.
    if (socket > 0x7fffffff || ::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

int OpenDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    // opendir's own descriptor appears in the listing, so one is taken off the count; the "." and
    // ".." entries are skipped above.
    return count - 1;  // the directory's own descriptor
}

}  // namespace host
