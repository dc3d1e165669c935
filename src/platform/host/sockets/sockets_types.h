// Host definitions of the Windows Sockets types and constants the logic uses.
// Same names and values as Winsock; the records carry only the fields the
// logic and the host layer need.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/sockets/sockets_errors.h"
#include "platform/types.h"

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_INET = 2;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int AI_PASSIVE = 0x1;
inline constexpr int AI_NUMERICHOST = 0x4;
inline constexpr int SOMAXCONN = 0x7fffffff;
inline constexpr int SOL_SOCKET = 0xffff;
inline constexpr int SO_SNDTIMEO = 0x1005;  // a DWORD of milliseconds
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// ioctlsocket: with a ULONG that is nonzero, the socket's calls return
// WSAEWOULDBLOCK instead of waiting.
inline constexpr long FIONBIO = static_cast<long>(0x8004667EL);

// WSAPoll: what to wait for (events) and what happened (revents).
inline constexpr short POLLRDNORM = 0x0100;
inline constexpr short POLLWRNORM = 0x0010;
inline constexpr short POLLERR = 0x0001;
inline constexpr short POLLHUP = 0x0002;
inline constexpr short POLLNVAL = 0x0004;

constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

struct SOCKADDR {
    USHORT sa_family;
    char sa_data[14];
};

struct ADDRINFOA {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    char* ai_canonname;
    SOCKADDR* ai_addr;
    ADDRINFOA* ai_next;
};
using PADDRINFOA = ADDRINFOA*;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    USHORT iMaxSockets;
    USHORT iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

struct WSAPOLLFD {
    SOCKET fd;
    short events;
    short revents;
};
using LPWSAPOLLFD = WSAPOLLFD*;
