// Bytes on the device-name channel, in chunks of any size, and connections
// ended in every way. Every read is answered with the four reply bytes and
// sets the target name to its first seven bytes before any zero byte; a
// connection that ends, however it ends, leaves the client list.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "net/endpoints.h"
#include "platform/host/sockets/sockets_control.h"

using kestrane::fuzz::Hex;
using kestrane::fuzz::WaitUntil;

namespace {

constexpr unsigned short NamePort = 19999;
constexpr std::size_t ReceiveCapacity = 1024;  // the channel's one read

std::string ExpectedName(const std::string& chunk) { return chunk.substr(0, chunk.find('\0')).substr(0, 7); }

host::LoopbackClient Connect() {
    std::size_t before = kestrane::NameClientList().Appended();
    host::LoopbackClient client(NamePort);
    FUZZ_CHECK(client.Connected(), "cannot connect to the name channel");
    FUZZ_CHECK(WaitUntil([&] { return kestrane::NameClientList().Appended() > before; }), "connection never listed");
    return client;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestrane::fuzz::HostRoot();
    kestrane::StartNameChannel();
    FUZZ_CHECK(WaitUntil([] { return host::LoopbackClient(NamePort).Connected(); }, std::chrono::seconds(10)),
               "the name channel never listened");
    FUZZ_CHECK(WaitUntil([] { return kestrane::NameClientList().Size() == 0; }), "probe connection never left");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    host::ClearCapturedDebugOutput();
    {
        auto client = Connect();
        while (input.remaining_bytes() > 0) {
            // Each chunk is answered before the next goes, so the channel
            // reads it alone: in reads of at most its capacity.
            std::string chunk = input.ConsumeRandomLengthString(2 * ReceiveCapacity);
            if (chunk.empty()) chunk.push_back(input.ConsumeIntegral<char>());
            FUZZ_CHECK(client.Send(chunk), "send refused while the channel is open");
            std::size_t reads = (chunk.size() + ReceiveCapacity - 1) / ReceiveCapacity;
            std::string reply = client.Receive(4 * reads);
            FUZZ_CHECK(reply == (reads == 1 ? "acce" : "acceacce"), "reply to " + Hex(chunk) + " was " + Hex(reply));
            std::string name = kestrane::ReadTargetDeviceName();
            std::string expected = ExpectedName(chunk.substr((reads - 1) * ReceiveCapacity));
            FUZZ_CHECK(name == expected, "name " + Hex(name) + " after " + Hex(chunk) + ", not " + Hex(expected));
        }
        FUZZ_CHECK(client.Pending().empty(), "more replies than reads");
        FUZZ_CHECK(kestrane::NameClientList().Size() == 1, "a live client's entry is missing");
        switch (size % 3) {
            case 0: client.Close(); break;
            case 1: client.Reset(); break;
            default:
                client.ShutdownSend();
                FUZZ_CHECK(client.ClosedByPeer(), "a client that stopped sending is kept open");
                break;
        }
    }
    FUZZ_CHECK(WaitUntil([] { return kestrane::NameClientList().Size() == 0; }), "an ended client stays listed");
    return 0;
}
