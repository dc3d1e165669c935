/*
 * Keeps one TCP connection to the local device server and frames traffic over it. Connect reads
 * the port from a file under FolderPath, connects to loopback and starts a detached reader thread.
 * Post and Call send whole framed messages under callLock_, so callers take turns. ReadLoop splits
 * the incoming stream into length-prefixed messages: a Reply is stored in reply_ and wakes the
 * caller blocked in Call, and any other kind goes to the sink. When the stream ends or a frame is
 * bad, broken_ is set and waiters are released; from then on Connect reports failure without
 * reconnecting, because socket_ stays set.
 */
#include "standin/server_link.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {
namespace {

// The port kestrane-wine-devices wrote into the prefix; 0 when none.
unsigned ServerPort() {
    wchar_t path[MAX_PATH];
    std::swprintf(path, MAX_PATH, L"%ls\\port", FolderPath);
    FILE* file = _wfopen(path, L"rb");
    if (!file) return 0;
    unsigned port = 0;
    // A file that does not start with an unsigned number yields 0, the same as a missing file.
    if (std::fscanf(file, "%u", &port) != 1) port = 0;
    std::fclose(file);
    // Values above 65535 cannot be a TCP port, so they count as absent: 70000 gives 0, and Connect
    // then fails.
    return port < 65536 ? port : 0;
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
    // Turns off Nagle batching, so a small request goes out without waiting for more data to join
    // it.
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // socket_ is set before the reader starts because ReadLoop reads it straight from the object.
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
        // send may take only part of the buffer, so the loop advances by what it took; an error or
        // a zero result ends the send with false.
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
        // Cleared either way, so a later Call cannot take this reply as its own.
        haveReply_ = false;
        ::ReleaseSRWLockExclusive(&stateLock_);
    }
    ::ReleaseSRWLockExclusive(&callLock_);
    return ok;
}

DWORD WINAPI ServerLink::ReadLoop(void* self) {
    auto* link = static_cast<ServerLink*>(self);
    // Whatever one receive brings, however many messages: a stream of
    // values costs a receive per batch, not two per value.
    std::vector<std::uint8_t> buffer;
    std::size_t used = 0;
    for (bool open = true; open;) {
        // Keeps at least 64 KiB free after the unconsumed bytes before each receive.
        if (buffer.size() - used < 65536) buffer.resize(used + 65536);
        int n = ::recv(link->socket_, reinterpret_cast<char*>(buffer.data() + used), static_cast<int>(buffer.size() - used), 0);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        std::size_t at = 0;
        while (used - at >= 4) {
            const std::uint8_t* head = buffer.data() + at;
            // The length is little-endian and counts the Kind byte plus the body, not the four
            // header bytes: 05 00 00 00 gives size 5, a 9-byte frame.
            std::uint32_t size = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
            // A zero or oversized length means the stream can no longer be framed, so the reader
            // stops and the link becomes broken.
            if (size == 0 || size > MaxMessage) {
                open = false;
                break;
            }
            if (used - at - 4 < size) {
                // A partial frame stays where it is, and the buffer grows so the whole frame fits
                // once the leftover is moved to the front.
                if (buffer.size() < size + 4) buffer.resize(size + 4 + 65536);
                break;
            }
            const std::uint8_t* body = head + 4;
            auto kind = static_cast<Kind>(body[0]);
            if (kind == Kind::Reply) {
                ::AcquireSRWLockExclusive(&link->stateLock_);
                link->reply_.assign(body + 1, body + size);
                link->haveReply_ = true;
                ::ReleaseSRWLockExclusive(&link->stateLock_);
                ::WakeAllConditionVariable(&link->replied_);
            } else {
                Reader message(body + 1, size - 1);
                link->sink_(kind, message);
            }
            at += 4 + size;
        }
        // Moves any partial frame to the start, so the next receive appends to it.
        std::memmove(buffer.data(), buffer.data() + at, used - at);
        used -= at;
    }
    ::AcquireSRWLockExclusive(&link->stateLock_);
    link->broken_ = true;
    ::ReleaseSRWLockExclusive(&link->stateLock_);
    ::WakeAllConditionVariable(&link->replied_);
    return 0;
}

}  // namespace standin
