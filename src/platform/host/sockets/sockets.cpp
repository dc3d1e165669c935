// The host sockets family: Winsock shapes, fault injection and the record of
// calls; the POSIX calls themselves are in sockets_posix.cpp.
#include "platform/sockets.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/host/sockets/sockets_posix.h"
#include "platform/last_error.h"

namespace host {
namespace {

// The number of WSAStartup calls that WSACleanup has not yet matched. getaddrinfo and socket
// refuse to work with WSANOTINITIALISED while it is zero.
std::atomic<int> startedLayers{0};

// One element of a getaddrinfo list with its address, released as one block.
struct AddressNode {
    ADDRINFOA info{};
    SOCKADDR address{};
};
// getaddrinfo copies sizeof(SOCKADDR) bytes from each resolved address, so this pins that copy to
// 16 bytes.
static_assert(sizeof(SOCKADDR) == 16, "an IPv4 socket address record is 16 bytes");

bool Started() { return startedLayers.load() > 0; }

// SOCKET is unsigned and may be wider than int. A value above INT_MAX cannot be a descriptor, so
// it fails here, and callers turn that into WSAENOTSOCK.
bool Descriptor(SOCKET s, int& fd) {
    if (s > static_cast<SOCKET>(INT_MAX)) return false;
    fd = static_cast<int>(s);
    return true;
}

// Text for the call record, such as {flags 1, family 2, type 1, protocol 6}, or "null" when no
// hints are given.
std::string HintsText(const ADDRINFOA* hints) {
    if (!hints) return "null";
    return "{flags " + std::to_string(hints->ai_flags) + ", family " + std::to_string(hints->ai_family) +
           ", type " + std::to_string(hints->ai_socktype) + ", protocol " + std::to_string(hints->ai_protocol) + "}";
}

// Stores code as the thread's last error and returns result, so one return statement both sets the
// error and yields SOCKET_ERROR.
int Fail(int code, int result) {
    platform::SetLastError(static_cast<DWORD>(code));
    return result;
}

}  // namespace
}  // namespace host

namespace platform {

// EnterCall records the call and may return an injected fault. WSAStartup returns its errors
// rather than setting them, so the fault becomes its result. The low byte of the request is the
// major version: 0x0001 gets wVersion 0x0001, 0x0003 gets 0x0202, and a major version of 0 is
// refused.
int WSAStartup(WORD versionRequested, LPWSADATA data) {
    if (auto fault = host::EnterCall(host::call::WSAStartup, host::AsHex(versionRequested)))
        return static_cast<int>(*fault);
    if ((versionRequested & 0xFF) == 0) return WSAVERNOTSUPPORTED;
    if (!data) return WSAEFAULT;
    std::memset(data, 0, sizeof *data);
    data->wVersion = (versionRequested & 0xFF) >= 2 ? MAKEWORD(2, 2) : versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    host::startedLayers.fetch_add(1);
    return 0;
}

// On failure compare_exchange_weak reloads started, so the loop retries until it takes one off a
// positive count or finds zero. A cleanup with no start left keeps the count at zero and fails
// with WSANOTINITIALISED.
int WSACleanup() {
    if (auto fault = host::EnterCall(host::call::WSACleanup)) return host::Fail(static_cast<int>(*fault), SOCKET_ERROR);
    int started = host::startedLayers.load();
    while (started > 0 && !host::startedLayers.compare_exchange_weak(started, started - 1)) {
    }
    if (started <= 0) return host::Fail(WSANOTINITIALISED, SOCKET_ERROR);
    return 0;
}

// The socket error and SetLastError share one slot, so this reports whatever the last failing call
// here stored.
int WSAGetLastError() {
    if (auto fault = host::EnterCall(host::call::WSAGetLastError)) return static_cast<int>(*fault);
    return static_cast<int>(GetLastError());
}

// getaddrinfo returns its error code instead of setting it. *result is cleared before the start
// check, so after any later failure the caller holds null, not an old list.
int getaddrinfo(const char* nodeName, const char* serviceName, const ADDRINFOA* hints, PADDRINFOA* result) {
    if (auto fault = host::EnterCall(host::call::getaddrinfo, nodeName, serviceName, host::HintsText(hints)))
        return static_cast<int>(*fault);
    if (!result) return WSAEFAULT;
    *result = nullptr;
    if (!host::Started()) return WSANOTINITIALISED;
    if (!nodeName && !serviceName) return WSAHOST_NOT_FOUND;
    std::vector<host::posix::ResolvedAddress> found;
    int rc = host::posix::Resolve(nodeName, serviceName, hints ? hints->ai_flags : 0,
                                  hints ? hints->ai_family : AF_UNSPEC, hints ? hints->ai_socktype : 0,
                                  hints ? hints->ai_protocol : 0, found);
    if (rc != 0) return rc;
    // link moves from slot to slot: first *result, then each node's ai_next. Nodes are therefore
    // chained in the order Resolve found them, and an empty result leaves *result null while
    // returning 0.
    ADDRINFOA** link = result;
    for (const auto& r : found) {
        auto* node = new host::AddressNode;
        node->info.ai_family = r.family;
        node->info.ai_socktype = r.socketType;
        node->info.ai_protocol = r.protocol;
        std::memcpy(&node->address, r.address.data(), sizeof node->address);
        node->info.ai_addr = &node->address;
        node->info.ai_addrlen = sizeof node->address;
        *link = &node->info;
        link = &node->info.ai_next;
    }
    return 0;
}

// Recorded but never faulted. ai_next is read before each delete, and a null list does nothing.
// Each element is cast to AddressNode, so only lists built by getaddrinfo here may be passed.
void freeaddrinfo(PADDRINFOA addressInfo) {
    host::EnterRecordOnlyCall(host::call::freeaddrinfo, static_cast<const void*>(addressInfo));
    while (addressInfo) {
        auto* node = reinterpret_cast<host::AddressNode*>(addressInfo);  // info is the node's first member
        addressInfo = addressInfo->ai_next;
        delete node;
    }
}

// Failures set the last error and return INVALID_SOCKET. On success the POSIX descriptor number is
// the SOCKET value itself, which Descriptor later reverses.
SOCKET socket(int family, int type, int protocol) {
    if (auto fault = host::EnterCall(host::call::socket, family, type, protocol)) {
        SetLastError(*fault);
        return INVALID_SOCKET;
    }
    if (!host::Started()) {
        SetLastError(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    int error = 0;
    int fd = host::posix::OpenSocket(family, type, protocol, error);
    if (fd < 0) {
        SetLastError(static_cast<DWORD>(error));
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const SOCKADDR* name, int nameLength) {
    if (auto fault = host::EnterCall(host::call::bind, s, host::posix::AddressText(name, nameLength), nameLength))
        return host::Fail(static_cast<int>(*fault), SOCKET_ERROR);
    int fd, error = 0;
    // The same order holds in every socket call: injected fault, then descriptor range, then the
    // POSIX call, whose error becomes the last error.
    if (!host::Descriptor(s, fd)) return host::Fail(WSAENOTSOCK, SOCKET_ERROR);
    if (!host::posix::Bind(fd, name, nameLength, error)) return host::Fail(error, SOCKET_ERROR);
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (auto fault = host::EnterCall(host::call::listen, s, backlog))
        return host::Fail(static_cast<int>(*fault), SOCKET_ERROR);
    int fd, error = 0;
    if (!host::Descriptor(s, fd)) return host::Fail(WSAENOTSOCK, SOCKET_ERROR);
    if (!host::posix::Listen(fd, backlog, error)) return host::Fail(error, SOCKET_ERROR);
    return 0;
}

int getsockname(SOCKET s, SOCKADDR* name, int* nameLength) {
    if (auto fault = host::EnterCall(host::call::getsockname, s))
        return host::Fail(static_cast<int>(*fault), SOCKET_ERROR);
    int fd, error = 0;
    if (!host::Descriptor(s, fd)) return host::Fail(WSAENOTSOCK, SOCKET_ERROR);
    if (!host::posix::LocalAddress(fd, name, nameLength, error)) return host::Fail(error, SOCKET_ERROR);
    return 0;
}

SOCKET accept(SOCKET s, SOCKADDR* address, int* addressLength) {
    if (auto fault = host::EnterCall(host::call::accept, s, static_cast<const void*>(address),
                                     static_cast<const void*>(addressLength))) {
        SetLastError(*fault);
        return INVALID_SOCKET;
    }
    int fd, error = 0;
    if (!host::Descriptor(s, fd)) {
        SetLastError(WSAENOTSOCK);
        return INVALID_SOCKET;
    }
    int accepted = host::posix::Accept(fd, address, addressLength, error);
    if (accepted < 0) {
        SetLastError(static_cast<DWORD>(error));
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(accepted);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    if (auto fault = host::EnterCall(host::call::recv, s, length, flags))
        return host::Fail(static_cast<int>(*fault), SOCKET_ERROR);
    int fd, error = 0;
    if (!host::Descriptor(s, fd)) return host::Fail(WSAENOTSOCK, SOCKET_ERROR);
    int n = host::posix::Receive(fd, buffer, length, flags, error);
    return n < 0 ? host::Fail(error, SOCKET_ERROR) : n;
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    if (auto fault = host::EnterCall(host::call::send, s, host::HexArg{buffer, length}, length, flags))
        return host::Fail(static_cast<int>(*fault), SOCKET_ERROR);
    int fd, error = 0;
    if (!host::Descriptor(s, fd)) return host::Fail(WSAENOTSOCK, SOCKET_ERROR);
    int n = host::posix::Send(fd, buffer, length, flags, error);
    return n < 0 ? host::Fail(error, SOCKET_ERROR) : n;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (auto fault = host::EnterCall(host::call::setsockopt, s, host::AsHex(static_cast<unsigned>(level)),
                                     host::AsHex(static_cast<unsigned>(optname)), optlen))
        return host::Fail(static_cast<int>(*fault), SOCKET_ERROR);
    int fd, error = 0;
    if (!host::Descriptor(s, fd)) return host::Fail(WSAENOTSOCK, SOCKET_ERROR);
    // Only the send timeout is supported; any other level or option fails with WSAENOPROTOOPT. The
    // value is copied out as a DWORD of milliseconds, so optval need not be aligned.
    if (level != SOL_SOCKET || optname != SO_SNDTIMEO) return host::Fail(WSAENOPROTOOPT, SOCKET_ERROR);
    if (!optval || optlen < static_cast<int>(sizeof(DWORD))) return host::Fail(WSAEFAULT, SOCKET_ERROR);
    DWORD milliseconds = 0;
    std::memcpy(&milliseconds, optval, sizeof milliseconds);
    if (!host::posix::SetSendTimeout(fd, milliseconds, error)) return host::Fail(error, SOCKET_ERROR);
    return 0;
}

int shutdown(SOCKET s, int how) {
    if (auto fault = host::EnterCall(host::call::shutdown, s, how))
        return host::Fail(static_cast<int>(*fault), SOCKET_ERROR);
    int fd, error = 0;
    if (!host::Descriptor(s, fd)) return host::Fail(WSAENOTSOCK, SOCKET_ERROR);
    // how must lie between SD_RECEIVE and SD_BOTH; the checked value is passed on unchanged.
    if (how < SD_RECEIVE || how > SD_BOTH) return host::Fail(WSAEINVAL, SOCKET_ERROR);
    if (!host::posix::Shutdown(fd, how, error)) return host::Fail(error, SOCKET_ERROR);
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, ULONG* argp) {
    // When argp is null the call record shows -1 as the argument.
    if (auto fault = host::EnterCall(host::call::ioctlsocket, s, host::AsHex(static_cast<unsigned long>(cmd)),
                                     argp ? static_cast<long long>(*argp) : -1))
        return host::Fail(static_cast<int>(*fault), SOCKET_ERROR);
    int fd, error = 0;
    if (!host::Descriptor(s, fd)) return host::Fail(WSAENOTSOCK, SOCKET_ERROR);
    // Only FIONBIO is handled: a nonzero *argp makes the socket non-blocking, and zero makes it
    // blocking.
    if (cmd != FIONBIO) return host::Fail(WSAEINVAL, SOCKET_ERROR);
    if (!argp) return host::Fail(WSAEFAULT, SOCKET_ERROR);
    if (!host::posix::SetNonBlocking(fd, *argp != 0, error)) return host::Fail(error, SOCKET_ERROR);
    return 0;
}

int WSAPoll(LPWSAPOLLFD fds, ULONG count, int timeoutMs) {
    if (auto fault = host::EnterCall(host::call::WSAPoll, count, timeoutMs))
        return host::Fail(static_cast<int>(*fault), SOCKET_ERROR);
    // A count of zero with null fds is allowed and just waits for timeoutMs.
    if (!fds && count > 0) return host::Fail(WSAEFAULT, SOCKET_ERROR);
    std::vector<host::posix::PollEntry> entries(count);
    for (ULONG i = 0; i < count; ++i) {
        int fd = -1;
        // A number that names no descriptor is reported invalid, as Windows does.
        if (!host::Descriptor(fds[i].fd, fd)) fd = -1;
        // An out-of-range value becomes descriptor -1. revents is copied back only when the poll
        // succeeds.
        entries[i] = {fd, fds[i].events, 0};
    }
    int error = 0;
    int n = host::posix::Poll(entries.data(), count, timeoutMs, error);
    if (n < 0) return host::Fail(error, SOCKET_ERROR);
    for (ULONG i = 0; i < count; ++i) fds[i].revents = entries[i].revents;
    return n;
}

int closesocket(SOCKET s) {
    if (auto fault = host::EnterCall(host::call::closesocket, s))
        return host::Fail(static_cast<int>(*fault), SOCKET_ERROR);
    int fd, error = 0;
    if (!host::Descriptor(s, fd)) return host::Fail(WSAENOTSOCK, SOCKET_ERROR);
    if (!host::posix::Close(fd, error)) return host::Fail(error, SOCKET_ERROR);
    return 0;
}

}  // namespace platform
