/*
 * Sets up one listening IPv4 TCP socket and hands out its connections. SetUp runs WSAStartup,
 * address lookup, socket, bind and listen in order, logging and returning nothing at the first
 * failure. Accept retries on its own while AcceptReady tries once; both record failures through
 * Passing, which tells passing failures from fatal ones and tracks running out of descriptors, and
 * Accepted clears that state on success. After a fatal failure, EndAfterFailedAccept logs the kept
 * error and tears the listener down.
 */
#include "net/listener.h"

#include <string>

#include "net/threads.h"
#include "platform/debug_output.h"
#include "platform/listen_address.h"
#include "platform/threads.h"

namespace kestrane {
namespace {

void LogFailure(const wchar_t* call, int error) {
    platform::OutputDebugStringW((call + std::wstring(L" failed with error: ") + std::to_wstring(error) + L"\n").c_str());
}

bool PassingAcceptFailure(int error) {
    switch (error) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAEINTR:
        case WSAEMFILE:
        case WSAENOBUFS: return true;
        default: return false;
    }
}

}  // namespace

std::optional<Listener> Listener::SetUp(const char* port, const char* unconfiguredHost) {
    const std::string configured = platform::ListenAddress();
    // A configured listening address wins; the caller's host is used only when none is configured.
    const char* host = configured.empty() ? unconfiguredHost : configured.c_str();
    WSADATA data{};
    int rc = platform::WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
        LogFailure(L"WSAStartup", rc);
        return std::nullopt;
    }
    // From here on, every failed return stops the socket layer through this owner's destructor; on
    // success the Listener takes it over.
    SocketLayer layer(true);

    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // An address is taken as written, never looked up by name.
    hints.ai_flags = host ? AI_PASSIVE | AI_NUMERICHOST : AI_PASSIVE;
    PADDRINFOA found = nullptr;
    rc = platform::getaddrinfo(host, port, &hints, &found);
    if (rc != 0) {
        LogFailure(L"getaddrinfo", rc);
        return std::nullopt;
    }
    AddressList addresses(found);

    // Only the first address the lookup returns is tried.
    UniqueSocket listening(platform::socket(found->ai_family, found->ai_socktype, found->ai_protocol));
    if (!listening) {
        LogFailure(L"socket", platform::WSAGetLastError());
        addresses.reset();
        return std::nullopt;
    }
    if (platform::bind(listening.get(), found->ai_addr, static_cast<int>(found->ai_addrlen)) == SOCKET_ERROR) {
        LogFailure(L"bind", platform::WSAGetLastError());
        addresses.reset();
        listening.reset();
        return std::nullopt;
    }
    // The list is not needed once bound, so it is freed before listen.
    addresses.reset();
    if (platform::listen(listening.get(), SOMAXCONN) == SOCKET_ERROR) {
        LogFailure(L"listen", platform::WSAGetLastError());
        listening.reset();
        return std::nullopt;
    }
    return Listener(std::move(layer), std::move(listening));
}

bool Listener::Passing(int error) {
    acceptError_ = error;
    // Reset, aborted, interrupted and out of descriptors or buffers are passing failures; any
    // other error ends accepting.
    failed_ = !PassingAcceptFailure(error);
    if (failed_) return false;
    exhausted_ = error == WSAEMFILE || error == WSAENOBUFS;
    // Running out lasts until descriptors come back: one line for the whole
    // episode, not one per retry.
    if (!exhausted_ || !inEpisode_) LogFailure(L"accept", error);
    if (exhausted_) inEpisode_ = true;
    return true;
}

void Listener::Accepted() {
    exhausted_ = false;
    inEpisode_ = false;
}

SOCKET Listener::Accept() {
    for (;;) {
        SOCKET accepted = platform::accept(socket_.get(), nullptr, nullptr);
        if (accepted != INVALID_SOCKET) {
            Accepted();
            return accepted;
        }
        if (!Passing(platform::WSAGetLastError())) return INVALID_SOCKET;
        // No connection to serve meanwhile: the port only waits.
        if (exhausted_) platform::Sleep(ExhaustionPause);
    }
}

SOCKET Listener::AcceptReady() {
    SOCKET accepted = platform::accept(socket_.get(), nullptr, nullptr);
    if (accepted != INVALID_SOCKET) {
        Accepted();
        return accepted;
    }
    // The result is dropped: the caller reads Failed() and Exhausted() instead.
    Passing(platform::WSAGetLastError());
    return INVALID_SOCKET;
}

void Listener::EndAfterFailedAccept() {
    // acceptError_ holds the fatal error that Passing recorded last.
    LogFailure(L"accept", acceptError_);
    socket_.reset();
    layer_.Stop();
}

}  // namespace kestrane
