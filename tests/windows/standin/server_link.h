// The Windows stand-ins' connection to kestrane-wine-devices: one loopback
// connection a module, made on first use (never in DllMain), whose reader
// thread hands replies to the waiting caller and everything else to the
// module's sink. Calls are one at a time; a call made from inside the sink's
// work (a callback that writes to the device) still works, because the
// reader never runs callbacks itself.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <vector>

#include "standin/wire.h"

namespace standin {

// Where the prefix keeps the interface link targets and the server's port.
inline constexpr wchar_t FolderPath[] = L"C:\\kestrane-devices";

class ServerLink {
public:
    // Messages that are not replies (events, presence changes), on the
    // reader thread; must not call back into the link.
    using Sink = void (*)(Kind kind, Reader& message);

    explicit ServerLink(Sink sink);

    // Sends `request` and waits for its reply (its Kind byte taken off);
    // false when the server cannot be reached or went away.
    bool Call(Writer& request, std::vector<std::uint8_t>& reply);
    // Sends without waiting for anything.
    bool Post(Writer& request);

private:
    bool Connect();
    bool SendAll(const std::vector<std::uint8_t>& bytes);
    static DWORD WINAPI ReadLoop(void* self);

    Sink sink_;
    SRWLOCK callLock_ = SRWLOCK_INIT;  // one call at a time
    SRWLOCK stateLock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE replied_ = CONDITION_VARIABLE_INIT;
    SOCKET socket_ = INVALID_SOCKET;
    bool broken_ = false;
    bool haveReply_ = false;
    std::vector<std::uint8_t> reply_;
};

}  // namespace standin
