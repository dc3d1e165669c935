// Winsock calls over POSIX sockets; errno becomes a WSA code through error_maps.h.
#include "platform/host/sockets/sockets_posix.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/host/error_maps.h"
#include "platform/host/posix_io.h"
#include "platform/host/sockets/sockets_errors.h"

namespace host::posix {
namespace {

// Winsock values, under names the C library does not claim.
constexpr int WinFamilyUnspec = 0;
// These values are Winsock's, which is why NativeFamily maps them rather than passing them
// through.
constexpr int WinFamilyInet = 2;
constexpr int WinFamilyInet6 = 23;
constexpr int WinPassive = 0x1;
constexpr int WinCanonName = 0x2;
constexpr int WinNumericHost = 0x4;

// Maps a Winsock family to the C library's. It returns false for any other family, and callers
// then report WSAEAFNOSUPPORT.
bool NativeFamily(int family, int& native) {
    switch (family) {
        case WinFamilyUnspec: native = AF_UNSPEC; return true;
        case WinFamilyInet: native = AF_INET; return true;
        case WinFamilyInet6: native = AF_INET6; return true;
        default: return false;
    }
}

// Stream and datagram types and the TCP and UDP protocol numbers are the same
// on both sides.

}  // namespace

// Appends to `out` and never clears it. The result is WSAHOST_NOT_FOUND only when `out` is still
// empty after the walk. For example, a name with only IPv6 answers and an empty `out` on entry
// reports WSAHOST_NOT_FOUND even though getaddrinfo succeeded.
int Resolve(const char* node, const char* service, int flags, int family, int socketType, int protocol,
            std::vector<ResolvedAddress>& out) {
    addrinfo hints{};
    // The family is checked before the flags, so a bad family wins over bad flags.
    if (!NativeFamily(family, hints.ai_family)) return WSAEAFNOSUPPORT;
    // Any bit beyond the three known ones, such as 0x8, is refused rather than dropped.
    if (flags & ~(WinPassive | WinCanonName | WinNumericHost)) return WSAEINVAL;
    // Each bit is translated on its own because the C library's AI_ values need not equal
    // Winsock's. For example, flags 0x5 become AI_PASSIVE | AI_NUMERICHOST.
    hints.ai_flags = (flags & WinPassive ? AI_PASSIVE : 0) | (flags & WinCanonName ? AI_CANONNAME : 0) |
                     (flags & WinNumericHost ? AI_NUMERICHOST : 0);
    hints.ai_socktype = socketType;
    hints.ai_protocol = protocol;
    addrinfo* found = nullptr;
    // getaddrinfo reports EAI_ codes rather than errno, so they go through their own mapping.
    int rc = ::getaddrinfo(node, service, &hints, &found);
    if (rc != 0) return WsaFromAddrInfoError(rc);
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;  // the logic speaks IPv4 only
        ResolvedAddress r{WinFamilyInet, a->ai_socktype, a->ai_protocol, {}};
        // An IPv4 socket address has the same 16-byte layout on both sides.
        const auto* bytes = reinterpret_cast<const unsigned char*>(a->ai_addr);
        // The record is exactly sizeof(sockaddr_in) bytes long.
        r.address.assign(bytes, bytes + sizeof(sockaddr_in));
        out.push_back(std::move(r));
    }
    ::freeaddrinfo(found);
    return out.empty() ? WSAHOST_NOT_FOUND : 0;
}

// Returns the descriptor, or -1 with `error` set.
int OpenSocket(int family, int type, int protocol, int& error) {
    int native = 0;
    // AF_UNSPEC is valid for resolving but cannot open a socket, so it is refused here as well.
    if (!NativeFamily(family, native) || native == AF_UNSPEC) {
        error = WSAEAFNOSUPPORT;
        return -1;
    }
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
    int fd = ::socket(native, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) error = WsaFromErrno(errno);
    return fd;
}

bool Bind(int fd, const void* address, int length, int& error) {
    // At least a sockaddr_in's worth of bytes is required, and exactly that many are read.
    if (!address || length < static_cast<int>(sizeof(sockaddr_in))) {
        error = WSAEFAULT;
        return false;
    }
    // Windows lets a listener take its port again while connections of an
    // earlier one linger; only a live listener on the port refuses.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in in{};
    // The record is copied into a local so its family can be rewritten without touching the
    // caller's record and without assuming alignment.
    std::memcpy(&in, address, sizeof in);
    // Only the Winsock IPv4 family is accepted; it becomes AF_INET just below.
    if (in.sin_family != WinFamilyInet) {
        error = WSAEAFNOSUPPORT;
        return false;
    }
    in.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) {
        error = WsaFromErrno(errno);
        return false;
    }
    return true;
}

bool Listen(int fd, int backlog, int& error) {
    if (::listen(fd, backlog) != 0) {
        error = WsaFromErrno(errno);
        return false;
    }
    return true;
}

// On success `*length` becomes the IPv4 record size. A socket bound to any other family reports
// WSAEAFNOSUPPORT.
bool LocalAddress(int fd, void* address, int* length, int& error) {
    if (!address || !length || *length < static_cast<int>(sizeof(sockaddr_in))) {
        error = WSAEFAULT;
        return false;
    }
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        error = WsaFromErrno(errno);
        return false;
    }
    if (local.sin_family != AF_INET) {
        error = WSAEAFNOSUPPORT;
        return false;
    }
    // The native family is rewritten to the Winsock value before the record leaves.
    local.sin_family = WinFamilyInet;
    std::memcpy(address, &local, sizeof local);
    *length = static_cast<int>(sizeof local);
    return true;
}

// A null `address` or `length` skips the copy but still accepts the connection.
int Accept(int fd, void* address, int* length, int& error) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    int accepted =
        RetryOnEintr([&] { return ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC); });
    if (accepted < 0) {
        error = WsaFromErrno(errno);
        return -1;
    }
    if (address && length) {
        // The copy is cut to the caller's buffer, but the full size is reported. For example,
        // `*length` 8 receives 8 bytes and comes back as 16.
        int n = *length < static_cast<int>(sizeof peer) ? *length : static_cast<int>(sizeof peer);
        std::memcpy(address, &peer, static_cast<std::size_t>(n));
        *length = static_cast<int>(sizeof peer);
    }
    return accepted;
}

int Receive(int fd, char* buffer, int length, int flags, int& error) {
    // A negative length is refused before the cast to size_t would turn it into a huge size.
    if (length < 0) {
        error = WSAEFAULT;
        return -1;
    }
    ssize_t n = RetryOnEintr([&] { return ::recv(fd, buffer, static_cast<std::size_t>(length), flags); });
    if (n < 0) {
        error = WsaFromErrno(errno);
        return -1;
    }
    // 0 means the peer closed its side in order.
    return static_cast<int>(n);
}

// Loops until every byte is handed over. If a failure comes after some progress, the call returns
// the partial count and does not set `error`. For example, 100 bytes with a first send of 60 and a
// failing second send returns 60.
int Send(int fd, const char* buffer, int length, int flags, int& error) {
    if (length < 0) {
        error = WSAEFAULT;
        return -1;
    }
    // A blocking Winsock send hands over every byte before it returns.
    std::size_t sent = 0, total = static_cast<std::size_t>(length);
    // With a length of 0 the loop runs once, so a zero-length send still reaches the socket and
    // reports its errors.
    while (sent < total || total == 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        ssize_t n = ::send(fd, buffer + sent, total - sent, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (sent > 0) break;
            error = WsaFromErrno(errno);
            return -1;
        }
        sent += static_cast<std::size_t>(n);
        if (total == 0) break;
    }
    return static_cast<int>(sent);
}

// O_NONBLOCK is set or cleared while the descriptor's other status flags are kept. errno comes
// from whichever fcntl call failed.
bool SetNonBlocking(int fd, bool on, int& error) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
        error = WsaFromErrno(errno);
        return false;
    }
    return true;
}

namespace {
// Winsock's poll bits (the values are Winsock's, not the C library's).
constexpr short WinReadNormal = 0x0100;
constexpr short WinWriteNormal = 0x0010;
constexpr short WinError = 0x0001;
constexpr short WinHangUp = 0x0002;
constexpr short WinInvalid = 0x0004;
}  // namespace

// Only the read-normal and write-normal requests are translated; any other requested bit is
// ignored. Every entry's revents is overwritten.
int Poll(PollEntry* entries, unsigned count, int timeoutMs, int& error) {
    std::vector<pollfd> native(count);
    for (unsigned i = 0; i < count; ++i) {
        native[i].fd = entries[i].fd;
        native[i].events = static_cast<short>(((entries[i].events & WinReadNormal) ? POLLIN : 0) |
                                              ((entries[i].events & WinWriteNormal) ? POLLOUT : 0));
    }
    // A negative timeout means wait forever. With a count of 0 the call only waits out the
    // timeout.
    int n = ::poll(native.data(), count, timeoutMs < 0 ? -1 : timeoutMs);
    while (n < 0 && errno == EINTR) n = ::poll(native.data(), count, timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0) {
        error = WsaFromErrno(errno);
        return -1;
    }
    for (unsigned i = 0; i < count; ++i) {
        short r = native[i].revents;
        // For example, POLLIN | POLLHUP comes back as 0x0100 | 0x0002 = 0x0102.
        entries[i].revents = static_cast<short>(((r & POLLIN) ? WinReadNormal : 0) | ((r & POLLOUT) ? WinWriteNormal : 0) |
                                                ((r & POLLERR) ? WinError : 0) | ((r & POLLHUP) ? WinHangUp : 0) |
                                                ((r & POLLNVAL) ? WinInvalid : 0));
    }
    return n;
}

bool SetSendTimeout(int fd, unsigned milliseconds, int& error) {
    timeval limit{};
    // For example, 2500 ms becomes 2 s plus 500000 µs. A value of 0 leaves sends without a limit.
    limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
    limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        error = WsaFromErrno(errno);
        return false;
    }
    return true;
}

bool Shutdown(int fd, int how, int& error) {
    // Any `how` other than 0 or 1, including out-of-range values, shuts down both directions.
    int posixHow = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(fd, posixHow) != 0) {
        error = WsaFromErrno(errno);
        return false;
    }
    return true;
}

bool Close(int fd, int& error) {
    if (::close(fd) != 0 && errno != EINTR) {  // after EINTR the descriptor is gone all the same
        error = WsaFromErrno(errno);
        return false;
    }
    return true;
}

// Returns the markers "null" and "short" instead of failing, so the record of calls always gets
// text. Only the address and port are read, never the family.
std::string AddressText(const void* address, int length) {
    if (!address) return "null";
    if (length < static_cast<int>(sizeof(sockaddr_in))) return "short";
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    // The port is converted from network order. For example, stored bytes 0x1F 0x90 print as 8080.
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

}  // namespace host::posix
