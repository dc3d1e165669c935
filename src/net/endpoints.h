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

// The device-name list: walk NameClientList().ForEach and send with this. One
// send call with flags 0 on the entry's connection; on SOCKET_ERROR the
// entry's Active is cleared and WSAGetLastError tells why.
int SendToNameClient(ClientEntry& entry, std::string_view bytes);

// The read results: `value` as 4 bytes, least significant first, in one send
// call with flags 0 on the current DataSocket. Returns what send returned;
// SOCKET_ERROR when DataSocket holds no open connection.
int SendOnDataSocket(std::uint32_t value);
// The socket of the current DataSocket connection; INVALID_SOCKET when it
// holds none.
SOCKET ReadDataSocket();

// Creates the DataOut file, empty, and holds it open, unshared, until the
// process ends. DataOutHandle() is what the creation gave (maybe invalid).
void CreateDataOut();
HANDLE DataOutHandle();

}  // namespace kestrane
