// What subscribers on port 20001 send, and how their connections end, between
// frames. A subscriber that has sent nothing gets every frame whole; one that
// has sent bytes is inactive and gets no frame after; one that has closed,
// reset or stopped sending is taken out; once all have gone the list is
// empty and the service holds no more descriptors than before.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "net/endpoints.h"
#include "platform/host/sockets/sockets_control.h"

using kestrane::fuzz::Hex;
using kestrane::fuzz::WaitUntil;

namespace {

// The listener's port. The readiness probe and every subscriber connect here.
constexpr unsigned short SubscriberPort = 20001;

// The test's model of one connection. The LoopbackClient is heap-held, so moving a Subscriber
// inside the vector leaves the client in place. port is the client's local port, which ActiveOf
// matches against the peer port of list entries. talked marks a subscriber that must get no later
// frame.
struct Subscriber {
    std::unique_ptr<host::LoopbackClient> client;
    unsigned short port = 0;
    bool talked = false;
};

// The listed entry's Active for the client at `port`: -1 when not listed.
int ActiveOf(unsigned short port) {
    // Walks the whole list; when several entries match the port, the last one's Active wins. It
    // stays -1 when none matches.
    int active = -1;
    kestrane::SubscriberList().ForEach([&](kestrane::ClientEntry& e) {
        if (host::PeerPort(e.Socket) == port) active = static_cast<int>(e.Active.load());
    });
    return active;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestrane::fuzz::HostRoot();
    // Waits up to 10 s for a probe connection to succeed, then for the probe's entry to leave.
    // Every input therefore starts with an empty list.
    kestrane::StartSubscriberListener();
    FUZZ_CHECK(WaitUntil([] { return host::LoopbackClient(SubscriberPort).Connected(); }, std::chrono::seconds(10)),
               "the subscriber listener never listened");
    FUZZ_CHECK(WaitUntil([] { return kestrane::SubscriberList().Size() == 0; }), "probe connection never left");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    host::ClearCapturedDebugOutput();
    // Taken before any connection, so the end can check that none leaked.
    const int descriptorsBefore = host::OpenDescriptorCount();
    std::vector<Subscriber> subscribers;
    // Consumes an index only when a subscriber exists. The returned pointer points into the vector
    // and is valid only until the next push_back or erase.
    auto pick = [&]() -> Subscriber* {
        if (subscribers.empty()) return nullptr;
        return &subscribers[input.ConsumeIntegralInRange<std::size_t>(0, subscribers.size() - 1)];
    };
    // how 0 closes, 1 resets and anything else stops sending. It waits until no entry has the
    // port, then erases by the index found from pointer arithmetic.
    auto leave = [&](Subscriber* s, int how) {
        if (how == 0) s->client->Close();
        else if (how == 1) s->client->Reset();
        else s->client->ShutdownSend();
        // Copied first because the lambda must not read through s once the element may be erased.
        unsigned short port = s->port;
        FUZZ_CHECK(WaitUntil([port] { return ActiveOf(port) == -1; }), "a subscriber that left is still listed");
        subscribers.erase(subscribers.begin() + (s - subscribers.data()));
    };
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
            case 0: {
                // At most four subscribers. A fifth connect is skipped, though its selector byte
                // is already consumed.
                if (subscribers.size() >= 4) break;
                Subscriber s;
                s.client = std::make_unique<host::LoopbackClient>(SubscriberPort);
                FUZZ_CHECK(s.client->Connected(), "cannot connect to the subscriber port");
                s.port = s.client->LocalPort();
                unsigned short port = s.port;
                // A new subscriber counts as live only once its entry is listed with Active 1.
                FUZZ_CHECK(WaitUntil([port] { return ActiveOf(port) == 1; }), "a new subscriber is not listed active");
                subscribers.push_back(std::move(s));
                break;
            }
            case 1:
                if (Subscriber* s = pick()) {
                    std::string bytes = input.ConsumeRandomLengthString(64);
                    // An empty draw becomes "x", so the subscriber always sends at least one byte.
                    if (bytes.empty()) bytes = "x";
                    FUZZ_CHECK(s->client->Send(bytes), "a subscriber's bytes were refused");
                    s->talked = true;
                    unsigned short port = s->port;
                    // Any bytes from a subscriber must turn its entry's Active to 0.
                    FUZZ_CHECK(WaitUntil([port] { return ActiveOf(port) == 0; }),
                               "a subscriber that sent " + Hex(bytes) + " stays active");
                }
                break;
            case 2:
                if (Subscriber* s = pick()) leave(s, input.ConsumeIntegralInRange<int>(0, 2));
                break;
            default: {
                // Up to 40 random bytes, then the current subscriber count as one byte, then a
                // zero byte. The frame is therefore never empty.
                std::string frame = input.ConsumeRandomLengthString(40);
                frame += static_cast<char>(subscribers.size());
                frame += '\0';
                kestrane::SendToSubscribers(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
                for (Subscriber& s : subscribers) {
                    // A talked subscriber must have nothing pending. Any other must receive
                    // exactly the frame's bytes in one Receive of its size.
                    if (s.talked) {
                        std::string stray = s.client->Pending();
                        FUZZ_CHECK(stray.empty(), "an inactive subscriber got " + Hex(stray));
                    } else {
                        std::string got = s.client->Receive(frame.size());
                        FUZZ_CHECK(got == frame, "frame " + Hex(frame) + " arrived as " + Hex(got));
                    }
                }
                break;
            }
        }
    }
    while (!subscribers.empty()) leave(&subscribers.back(), static_cast<int>(size % 3));
    FUZZ_CHECK(WaitUntil([] { return kestrane::SubscriberList().Size() == 0; }), "subscribers left listed");
    int descriptors = host::OpenDescriptorCount();
    // descriptors is refreshed on each poll, so a failure reports the last count seen.
    FUZZ_CHECK(WaitUntil([&] { return (descriptors = host::OpenDescriptorCount()) <= descriptorsBefore; }),
               std::to_string(descriptors) + " descriptors open, " + std::to_string(descriptorsBefore) + " before");
    return 0;
}
