// Sockets family: Windows Sockets 2 for TCP over IPv4.
//
// Contract (as Winsock 2.2):
// - WSAStartup(MAKEWORD(2, 2), &data) starts the socket layer for the caller
//   and returns 0, or an error code (it does not set the last error). Each
//   successful start is paired with one WSACleanup. getaddrinfo and socket
//   fail with WSANOTINITIALISED while the layer is not started.
// - getaddrinfo returns 0 and a list the caller releases with freeaddrinfo,
//   or a WSA error code (WSAHOST_NOT_FOUND, WSATYPE_NOT_FOUND, ...). With no
//   host and AI_PASSIVE the address is every local interface.
// - socket, bind, listen, accept, recv, send and closesocket return
//   INVALID_SOCKET or SOCKET_ERROR on failure and leave the reason for
//   WSAGetLastError, on the calling thread only.
// - accept, recv and send block. recv returns the bytes that arrived (at most
//   the length given), 0 once the peer has closed its side, or SOCKET_ERROR.
//   send returns after handing over every byte, or SOCKET_ERROR; it never
//   raises a signal, whatever the peer did.
// - ioctlsocket(s, FIONBIO, &mode), mode nonzero, makes the socket
//   non-blocking: recv and send then fail with WSAEWOULDBLOCK where they would
//   wait, and a send may hand over only part of its bytes (it returns how
//   many). Both directions change: whoever receives on such a socket waits
//   with WSAPoll.
// - WSAPoll(fds, count, timeoutMs) waits until one of the sockets is ready
//   for what its `events` ask (POLLRDNORM: a recv will not wait, including
//   the end of the stream; POLLWRNORM: a send will take bytes) or timeoutMs
//   passes (-1: for good; 0: not at all). It returns how many entries have
//   a nonzero `revents` (POLLERR, POLLHUP and POLLNVAL are reported whether
//   asked or not), 0 on timeout, or SOCKET_ERROR.
// - getsockname gives the address a socket is bound to (port 0 binds to a
//   free port chosen by the system).
// - A listening socket can be bound again at once after its process ends,
//   while connections of the old one linger; a port another socket listens on
//   gives WSAEADDRINUSE.
// - A closed socket's number can be handed out again by the next accept or
//   socket call: whoever closes one must make sure nobody still sends on it.
// Any thread may call any of these; calls on different sockets do not wait
// for each other. Socket numbers and address lists belong to the caller.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
namespace platform {
using ::accept;
using ::bind;
using ::closesocket;
using ::freeaddrinfo;
using ::getaddrinfo;
using ::getsockname;
using ::ioctlsocket;
using ::listen;
using ::recv;
using ::send;
using ::setsockopt;
using ::shutdown;
using ::socket;
using ::WSACleanup;
using ::WSAGetLastError;
using ::WSAPoll;
using ::WSAStartup;
}  // namespace platform
#else
#include "platform/host/sockets/sockets_types.h"
namespace platform {
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
int getaddrinfo(const char* nodeName, const char* serviceName, const ADDRINFOA* hints, PADDRINFOA* result);
void freeaddrinfo(PADDRINFOA addressInfo);
SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const SOCKADDR* name, int nameLength);
int listen(SOCKET s, int backlog);
int getsockname(SOCKET s, SOCKADDR* name, int* nameLength);
SOCKET accept(SOCKET s, SOCKADDR* address, int* addressLength);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int closesocket(SOCKET s);
// Only SOL_SOCKET / SO_SNDTIMEO (a DWORD of milliseconds; 0 waits for good):
// a send that cannot hand over its bytes in time returns what it sent, or
// SOCKET_ERROR when nothing went. Other options fail with WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int shutdown(SOCKET s, int how);
int ioctlsocket(SOCKET s, long cmd, ULONG* argp);
int WSAPoll(LPWSAPOLLFD fds, ULONG count, int timeoutMs);
}  // namespace platform
#endif
