#include "standin/server_link.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>

namespace standin {
namespace {

// The port kestrane-wine-devices wrote into the prefix; 0 when none.
unsigned ServerPort() {
    wchar_t path[MAX_PATH];
    std::swprintf(path, MAX_PATH, L"%ls\\port", FolderPath);
    FILE* file = _wfopen(path, L"rb");
    if (!file) return 0;
    unsigned port = 0;
    if (std::fscanf(file, "%u", &port) != 1) port = 0;
    std::fclose(file);
    return port < 65536 ? port : 0;
}

bool ReceiveAll(SOCKET s, std::uint8_t* out, std::size_t size) {
    while (size) {
        int n = ::recv(s, reinterpret_cast<char*>(out), static_cast<int>(size), 0);
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ServerLink::ServerLink(Sink sink) : sink_(sink) {}

bool ServerLink::Connect() {
    if (socket_ != INVALID_SOCKET) return !broken_;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    unsigned port = ServerPort();
    if (!port) return false;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(s);
        return false;
    }
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    socket_ = s;
    HANDLE reader = ::CreateThread(nullptr, 0, ReadLoop, this, 0, nullptr);
    if (!reader) {
        broken_ = true;
        return false;
    }
    ::CloseHandle(reader);
    return true;
}

bool ServerLink::SendAll(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        int n = ::send(socket_, reinterpret_cast<const char*>(bytes.data() + at), static_cast<int>(bytes.size() - at), 0);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

bool ServerLink::Post(Writer& request) {
    ::AcquireSRWLockExclusive(&callLock_);
    bool ok = Connect() && SendAll(request.Message());
    ::ReleaseSRWLockExclusive(&callLock_);
    return ok;
}

bool ServerLink::Call(Writer& request, std::vector<std::uint8_t>& reply) {
    ::AcquireSRWLockExclusive(&callLock_);
    bool ok = Connect() && SendAll(request.Message());
    if (ok) {
        ::AcquireSRWLockExclusive(&stateLock_);
        while (!haveReply_ && !broken_) ::SleepConditionVariableSRW(&replied_, &stateLock_, INFINITE, 0);
        ok = haveReply_;
        if (ok) reply.swap(reply_);
        haveReply_ = false;
        ::ReleaseSRWLockExclusive(&stateLock_);
    }
    ::ReleaseSRWLockExclusive(&callLock_);
    return ok;
}

DWORD WINAPI ServerLink::ReadLoop(void* self) {
    auto* link = static_cast<ServerLink*>(self);
    std::vector<std::uint8_t> body;
    for (;;) {
        std::uint8_t head[4];
        if (!ReceiveAll(link->socket_, head, 4)) break;
        std::uint32_t size = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
        if (size == 0 || size > MaxMessage) break;
        body.resize(size);
        if (!ReceiveAll(link->socket_, body.data(), size)) break;
        auto kind = static_cast<Kind>(body[0]);
        if (kind == Kind::Reply) {
            ::AcquireSRWLockExclusive(&link->stateLock_);
            link->reply_.assign(body.begin() + 1, body.end());
            link->haveReply_ = true;
            ::ReleaseSRWLockExclusive(&link->stateLock_);
            ::WakeAllConditionVariable(&link->replied_);
        } else {
            Reader message(body.data() + 1, size - 1);
            link->sink_(kind, message);
        }
    }
    ::AcquireSRWLockExclusive(&link->stateLock_);
    link->broken_ = true;
    ::ReleaseSRWLockExclusive(&link->stateLock_);
    ::WakeAllConditionVariable(&link->replied_);
    return 0;
}

}  // namespace standin
