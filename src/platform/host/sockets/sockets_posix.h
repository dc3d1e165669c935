// The POSIX side of the host sockets family. Arguments and results use the
// Winsock values (families, types, flags, address records); failures come back
// as WSA codes. Nothing here names a constant that the C library defines as a
// macro, so both sides can include it.
#pragma once

#include <string>
#include <vector>

namespace host::posix {

struct ResolvedAddress {
    int family;
    int socketType;
    int protocol;
    std::vector<unsigned char> address;  // a Winsock socket address record
};

// 0, or the WSA code of the failure.
int Resolve(const char* node, const char* service, int flags, int family, int socketType, int protocol,
            std::vector<ResolvedAddress>& out);

// Each returns false (or -1) and sets `error` to a WSA code on failure.
int OpenSocket(int family, int type, int protocol, int& error);
bool Bind(int fd, const void* address, int length, int& error);
bool Listen(int fd, int backlog, int& error);
bool LocalAddress(int fd, void* address, int* length, int& error);
int Accept(int fd, void* address, int* length, int& error);
int Receive(int fd, char* buffer, int length, int flags, int& error);
int Send(int fd, const char* buffer, int length, int flags, int& error);
bool Close(int fd, int& error);
bool SetSendTimeout(int fd, unsigned milliseconds, int& error);
bool SetNonBlocking(int fd, bool on, int& error);
// One entry of a wait: the Winsock event bits in and out.
struct PollEntry {
    int fd;
    short events;
    short revents;
};
// The count of ready entries, 0 on timeout, -1 with `error` set.
int Poll(PollEntry* entries, unsigned count, int timeoutMs, int& error);
// `how` is SD_RECEIVE (0), SD_SEND (1) or SD_BOTH (2).
bool Shutdown(int fd, int how, int& error);

// "a.b.c.d:port" for a Winsock IPv4 address record, for the record of calls.
std::string AddressText(const void* address, int length);

}  // namespace host::posix
