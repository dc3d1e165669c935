// The service's local socket endpoints, as the rest of the service uses them.
// (Declarations agreed between the layers; implemented in net/.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/client_list.h"
#include "platform/sockets.h"
#include "platform/types.h"

namespace kestrane {

// Each starts its listener on a detached thread of its own and returns at
// once; a set-up failure logs its line and ends only that thread.
//
// Each port holds at most ConnectionsPerPort() connections at once: one
// accepted beyond that waits while others are leaving, and is closed without
// a byte once none has left for a second; the ones already there go on. Port
// 20000 counts its connections until they are closed, DataSocket or not. A
// connection costs no thread (each port's listener and connections share
// one), a few hundred bytes and a descriptor; the limit keeps a flood of
// peers from taking every descriptor of the process: the four ports together
// leave ReservedDescriptors() of the process's limit to the service's own
// work (the control channel, devices, logs, a bundle being fetched).
inline constexpr std::size_t DefaultConnectionsPerPort = 16384;
inline constexpr std::size_t ListeningPorts = 4;
std::size_t ReservedDescriptors(std::size_t descriptorLimit);
// What each port may hold when the process may hold `descriptorLimit`
// descriptors: DefaultConnectionsPerPort at most, 1 at least.
std::size_t ConnectionsPerPortFor(std::size_t descriptorLimit);
// ConnectionsPerPortFor(platform::DescriptorLimit()) unless set.
std::size_t ConnectionsPerPort();
// Takes effect for the next connection accepted on any port; 0 goes back to
// the limit derived from the process's descriptors.
void SetConnectionsPerPort(std::size_t limit);

void StartNameChannel();          // port 19999
void StartDataSocketListener();   // port 20000
void StartSubscriberListener();   // port 20001

// TargetDeviceName: at most 7 bytes; readers always see a whole value.
std::string ReadTargetDeviceName();
void SetTargetDeviceName(std::string_view name);

// The notification path: sends the `size` bytes of `frame` to every active
// SubscriberList entry, oldest first, in one send call each with flags 0. A
// subscriber whose send fails or cannot finish within its bound is made
// inactive and its connection ended. Any thread; takes no list lock and
// allocates nothing; waits only for a send already under way to the same
// subscriber.
void SendToSubscribers(const unsigned char* frame, std::size_t size);

// The device-name list: take one deadline for the whole list, walk
// NameClientList().ForEach and send with this. One send call with flags 0 on
// the entry's connection, once a send under way to that client is over, and
// within what is left of the deadline. Returns the byte count when every byte
// went. Otherwise SOCKET_ERROR, WSAGetLastError tells why (WSAETIMEDOUT when
// the time ran out), the entry's Active is cleared and its connection ended.
// Never waits past the deadline for a stalled client, except that a send is
// given at least a millisecond.
Connection::Clock::time_point NameListDeadline();
int SendToNameClient(ClientEntry& entry, std::string_view bytes,
                     Connection::Clock::time_point deadline = NameListDeadline());

// The read results: `value` as 4 bytes, least significant first, in one send
// call with flags 0 on the current DataSocket, bounded in time. Returns what
// send returned; SOCKET_ERROR when DataSocket holds no open connection. A
// send that fails or cannot finish ends that connection and leaves DataSocket
// empty.
int SendOnDataSocket(std::uint32_t value);
// The socket of the current DataSocket connection; INVALID_SOCKET when it
// holds none.
SOCKET ReadDataSocket();

// Creates the DataOut file, empty, and holds it open, unshared, until the
// process ends. DataOutHandle() is what the creation gave (maybe invalid).
void CreateDataOut();
HANDLE DataOutHandle();

}  // namespace kestrane
