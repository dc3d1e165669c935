// The host layer's own socket controls, for its tools and for tests: a plain
// TCP client on the loopback address and the process's descriptor count. Not
// part of the seam; the logic never includes this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

class LoopbackClient {
public:
    // Connects to 127.0.0.1:port; Connected() tells whether it did. A
    // receive buffer size > 0 makes a client that fills up quickly.
    explicit LoopbackClient(unsigned short port, int receiveBuffer = 0);
    // Not connected yet (see LocalPair).
    LoopbackClient() = default;
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;
    LoopbackClient(LoopbackClient&& other) noexcept;
    ~LoopbackClient();

    bool Connected() const { return fd_ >= 0; }
    // The client's own port: the one the service sees as its peer.
    unsigned short LocalPort() const;
    bool Send(std::string_view bytes);
    // Waits up to `timeout` until `count` bytes have arrived, or the service
    // closes; returns what arrived.
    std::string Receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // What has already arrived, without waiting.
    std::string Pending();
    // True once the service has closed its side, waiting up to `timeout`.
    bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void ShutdownSend();
    void Close();
    // Closes with a reset instead of an orderly close.
    void Reset();
    // Reads and drops everything until the service closes; the byte count.
    std::size_t DrainUntilClosed();

    friend std::uintptr_t LocalPair(LoopbackClient& client);

private:
    int fd_ = -1;
};

// A connected pair of local sockets: returns the service's side (a SOCKET
// value, as if accepted) and makes `client` the other side.
std::uintptr_t LocalPair(LoopbackClient& client);

// The peer port of one of the service's sockets (a SOCKET value); 0 when it
// has none.
unsigned short PeerPort(std::uintptr_t socket);

// Descriptors the process holds open right now.
int OpenDescriptorCount();

}  // namespace host
