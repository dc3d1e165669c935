/*
 * Exercises the socket layer through Winsock-style calls. Each test begins with the layer started
 * at version 2.2, and the helpers listen on a system-chosen port, bind through a passive
 * getaddrinfo lookup and read the bound port back with getsockname. Tests connect a
 * host::LoopbackClient to a listener and pass bytes both ways. They check the codes that
 * WSAGetLastError or the return value gives for use before startup, for closed and reset peers,
 * for busy ports and for injected faults. They also check the argument text recorded for some
 * calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_fixture.h"
#include "platform/host/sockets/sockets_control.h"
#include "platform/sockets.h"

namespace kestrane {
namespace {

using testing::HostTest;

class Sockets : public HostTest {
protected:
    // Every test starts with the layer at version 2.2, which must be reported back; socket calls
    // need it started first.
    void SetUp() override {
        HostTest::SetUp();
        WSADATA data{};
        ASSERT_EQ(platform::WSAStartup(MAKEWORD(2, 2), &data), 0);
        EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    }

    // A listener on a free loopback-reachable port; its port in `port`.
    SOCKET Listen(unsigned short& port) {
        // Binding port 0 lets the system pick a free port, which PortOf then reads back.
        SOCKET s = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, INVALID_SOCKET);
        EXPECT_EQ(Bind(s, 0), 0);
        EXPECT_EQ(platform::listen(s, SOMAXCONN), 0);
        port = PortOf(s);
        return s;
    }

    // Binds through a passive IPv4 TCP lookup of `port` with no host; a lookup that gives nothing
    // returns SOCKET_ERROR without binding, and the list is freed after bind.
    static int Bind(SOCKET s, unsigned short port) {
        ADDRINFOA hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_PASSIVE;
        PADDRINFOA found = nullptr;
        EXPECT_EQ(platform::getaddrinfo(nullptr, std::to_string(port).c_str(), &hints, &found), 0);
        if (!found) return SOCKET_ERROR;
        int rc = platform::bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
        platform::freeaddrinfo(found);
        return rc;
    }

    // For IPv4, sa_data begins with the port in network byte order, high byte first: bytes 0x4E
    // and 0x1F give 19999.
    static unsigned short PortOf(SOCKET s) {
        SOCKADDR local{};
        int length = sizeof local;
        EXPECT_EQ(platform::getsockname(s, &local, &length), 0);
        return static_cast<unsigned short>((static_cast<unsigned char>(local.sa_data[0]) << 8) |
                                           static_cast<unsigned char>(local.sa_data[1]));
    }
};

TEST_F(Sockets, CallsBeforeTheLayerIsStartedFailWithNotInitialised) {
    // Cleanup undoes the fixture's startup; then socket sets WSANOTINITIALISED, getaddrinfo
    // returns it directly, and a second cleanup fails the same way.
    ASSERT_EQ(platform::WSACleanup(), 0);
    EXPECT_EQ(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
    EXPECT_EQ(platform::WSAGetLastError(), WSANOTINITIALISED);
    PADDRINFOA found = nullptr;
    EXPECT_EQ(platform::getaddrinfo(nullptr, "19999", nullptr, &found), WSANOTINITIALISED);
    EXPECT_EQ(platform::WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(Sockets, APassiveAddressWithNoHostIsEveryIpv4InterfaceAtThatPort) {
    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE;
    PADDRINFOA found = nullptr;
    ASSERT_EQ(platform::getaddrinfo(nullptr, "19999", &hints, &found), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ai_family, AF_INET);
    EXPECT_EQ(found->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(found->ai_protocol, IPPROTO_TCP);
    // 16 bytes is an IPv4 address structure, and there is only one result.
    EXPECT_EQ(found->ai_addrlen, 16u);
    EXPECT_EQ(found->ai_next, nullptr);
    SOCKET s = platform::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    ASSERT_NE(s, INVALID_SOCKET);
    platform::freeaddrinfo(found);
    EXPECT_EQ(platform::closesocket(s), 0);
    // The record spells out the hints set above: AI_PASSIVE as flags 1, AF_INET as 2, SOCK_STREAM
    // as 1, TCP as 6, and the absent host as null.
    EXPECT_EQ(host::RecordedCalls("getaddrinfo")[0].args, "null, 19999, {flags 1, family 2, type 1, protocol 6}");

    found = nullptr;
    // An unknown service name fails with WSATYPE_NOT_FOUND and leaves `found` null.
    EXPECT_EQ(platform::getaddrinfo(nullptr, "no-such-service", &hints, &found), WSATYPE_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
}

TEST_F(Sockets, BytesGoBothWaysAndAClosedPeerReadsAsZero) {
    unsigned short port = 0;
    SOCKET listening = Listen(port);
    host::LoopbackClient client(port);
    ASSERT_TRUE(client.Connected());
    SOCKET accepted = platform::accept(listening, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);

    ASSERT_TRUE(client.Send("hello"));
    char buffer[16] = {};
    EXPECT_EQ(platform::recv(accepted, buffer, sizeof buffer, 0), 5);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(platform::send(accepted, "abc", 3, 0), 3);
    EXPECT_EQ(client.Receive(3), "abc");
    // The record shows the sent bytes as hex, so abc appears as 616263, followed by length and
    // flags.
    EXPECT_EQ(host::RecordedCalls("send")[0].args, std::to_string(accepted) + ", 616263, 3, 0");

    client.Close();
    // A peer that closed reads as 0 bytes, not an error; after closesocket the handle is no longer
    // a socket.
    EXPECT_EQ(platform::recv(accepted, buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(platform::closesocket(accepted), 0);
    EXPECT_EQ(platform::recv(accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), WSAENOTSOCK);
    platform::closesocket(listening);
}

TEST_F(Sockets, SendingToAResetPeerFailsWithoutASignal) {
    unsigned short port = 0;
    SOCKET listening = Listen(port);
    host::LoopbackClient client(port);
    SOCKET accepted = platform::accept(listening, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    client.Reset();

    // The first send may still be taken before the reset is seen; the
    // process must survive every one of them.
    int rc = 0;
    // Sends up to 100 times until one fails; the process must not be ended by a broken-pipe
    // signal, and the failure must be WSAECONNRESET.
    for (int i = 0; i < 100 && rc != SOCKET_ERROR; ++i) rc = platform::send(accepted, "x", 1, 0);
    EXPECT_EQ(rc, SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), WSAECONNRESET);
    platform::closesocket(accepted);
    platform::closesocket(listening);
}

TEST_F(Sockets, APortWithALiveListenerIsInUseButOneWithLingeringConnectionsIsNot) {
    unsigned short port = 0;
    SOCKET first = Listen(port);
    {
        host::LoopbackClient client(port);
        SOCKET accepted = platform::accept(first, nullptr, nullptr);
        ASSERT_NE(accepted, INVALID_SOCKET);
        platform::closesocket(accepted);  // the service closes first: its side lingers
        EXPECT_TRUE(client.ClosedByPeer());
    }

    SOCKET second = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // While `first` still listens, the port cannot be bound again.
    EXPECT_EQ(Bind(second, port), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), WSAEADDRINUSE);
    platform::closesocket(second);

    platform::closesocket(first);
    SOCKET again = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Once the listener is closed the port binds again, though the connection it accepted and
    // closed first still lingers.
    EXPECT_EQ(Bind(again, port), 0);
    EXPECT_EQ(platform::listen(again, SOMAXCONN), 0);
    platform::closesocket(again);
}

TEST_F(Sockets, InjectedFaultsFailTheCallWithTheirCode) {
    // Each injected code fails the armed call with exactly that code, through WSAGetLastError or,
    // for WSAStartup and getaddrinfo, as the return value.
    host::FailCall("socket", 1, WSAEMFILE);
    EXPECT_EQ(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
    EXPECT_EQ(platform::WSAGetLastError(), WSAEMFILE);

    host::FailCall("WSAStartup", 1, WSASYSNOTREADY);
    WSADATA data{};
    EXPECT_EQ(platform::WSAStartup(MAKEWORD(2, 2), &data), WSASYSNOTREADY);
    host::FailCall("getaddrinfo", 1, WSANO_RECOVERY);
    PADDRINFOA found = nullptr;
    EXPECT_EQ(platform::getaddrinfo(nullptr, "19999", nullptr, &found), WSANO_RECOVERY);

    unsigned short port = 0;
    SOCKET listening = Listen(port);
    host::LoopbackClient client(port);
    host::FailCall("accept", 1, WSAECONNRESET);
    // A faulted accept must leave the pending connection queued.
    EXPECT_EQ(platform::accept(listening, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(platform::WSAGetLastError(), WSAECONNRESET);
    SOCKET accepted = platform::accept(listening, nullptr, nullptr);  // the connection is still there
    ASSERT_NE(accepted, INVALID_SOCKET);

    ASSERT_TRUE(client.Send("kept"));
    host::FailCall("recv", 1, WSAECONNABORTED);
    char buffer[8] = {};
    // The faulted recv consumes nothing: the next one returns all four bytes sent.
    EXPECT_EQ(platform::recv(accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), WSAECONNABORTED);
    EXPECT_EQ(platform::recv(accepted, buffer, sizeof buffer, 0), 4);

    host::FailCall("send", 1, WSAENOBUFS);
    EXPECT_EQ(platform::send(accepted, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), WSAENOBUFS);
    // A faulted send puts nothing on the wire.
    EXPECT_EQ(client.Pending(), "");

    // bind, listen and closesocket each fail once with WSAEINVAL, and each socket made here is
    // then closed again.
    for (const char* call : {"bind", "listen", "closesocket"}) {
        host::FailCall(call, 1, WSAEINVAL);
        SOCKET s = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        int rc = std::string(call) == "bind"     ? Bind(s, 0)
                 : std::string(call) == "listen" ? platform::listen(s, 1)
                                                 : platform::closesocket(s);
        EXPECT_EQ(rc, SOCKET_ERROR) << call;
        EXPECT_EQ(platform::WSAGetLastError(), WSAEINVAL) << call;
        platform::closesocket(s);
    }
    platform::closesocket(accepted);
    platform::closesocket(listening);
}

}  // namespace
}  // namespace kestrane
