// Notification values of every length from 0 to 512 bytes, on every
// characteristic of four connected devices, in bursts. An active subscriber
// receives each value whole, followed by its device's index (2 bytes, least
// significant first), each device's in the order sent, never a frame torn or
// interleaved inside another; an inactive subscriber receives nothing; a
// characteristic nobody subscribed to sends nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "ble/device_manager.h"
#include "fuzz_support.h"
#include "net/client_list.h"
#include "platform/host/sockets/sockets_control.h"

using kestrane::fuzz::Hex;

namespace {

constexpr std::size_t Devices = 4;
const char* const Names[Devices] = {"A", "B", "C", "D"};
constexpr USHORT Subscribed[] = {0x0205, 0x0206, 0x0207, 0x0208};
// Notifying characteristics the service does not subscribe to.
constexpr USHORT Unsubscribed[] = {0x2A19, 0x0102};

host::LoopbackClient* active = nullptr;
host::LoopbackClient* inactive = nullptr;

// Whether `stream` is the frames of `queues` interleaved whole: each device's
// in order, one after another.
bool Interleaved(const std::string& stream, std::size_t at, const std::array<std::vector<std::string>, Devices>& queues,
                 std::array<std::size_t, Devices>& next) {
    bool done = true;
    for (std::size_t d = 0; d < Devices; ++d) {
        if (next[d] == queues[d].size()) continue;
        done = false;
        const std::string& frame = queues[d][next[d]];
        if (stream.compare(at, frame.size(), frame) != 0) continue;
        ++next[d];
        if (Interleaved(stream, at + frame.size(), queues, next)) return true;
        --next[d];
    }
    return done && at == stream.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestrane::fuzz::HostRoot();
    host::SetLinkDelay(std::chrono::milliseconds(0));
    std::string file = "{\"devices\":[";
    for (std::size_t d = 0; d < Devices; ++d)
        file += std::string(d ? "," : "") + "{\"name\":\"" + Names[d] + "\",\"address\":\"c0ffee00a1b" +
                std::to_string(d) + "\",\"layout\":\"standard\"}";
    host::LoadDevices(file + "]}");
    static auto* manager = new kestrane::DeviceManager(kestrane::DeviceManager::WithoutEndpoints{});
    {
        auto lock = manager->LockDevices();
        manager->EnumerateDevices();
        for (std::uint32_t i = 0; i < manager->EnumeratedDevices.size(); ++i) manager->ConnectDevice(i);
        FUZZ_CHECK(manager->ConnectedDevices.size() == Devices, "the four devices did not connect");
    }
    for (std::uint32_t i = 0; i < Devices; ++i) {
        manager->SubscribePose6D(i);
        manager->SubscribePoint2D(i);
        manager->SubscribeButton(i);
        manager->SubscribeGesture(i);
    }
    // Listed as the subscriber listener lists them; the second has sent its
    // byte and so gets nothing more.
    active = new host::LoopbackClient;
    kestrane::SubscriberList().Append(host::LocalPair(*active), 1000);
    inactive = new host::LoopbackClient;
    kestrane::SubscriberList().Append(host::LocalPair(*inactive), 1000).Active.store(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        std::array<std::vector<std::string>, Devices> queues;
        std::size_t total = 0;
        int burst = input.ConsumeIntegralInRange<int>(1, 6);
        for (int n = 0; n < burst && input.remaining_bytes() > 0; ++n) {
            std::size_t device = input.ConsumeIntegralInRange<std::size_t>(0, Devices - 1);
            bool subscribed = input.ConsumeIntegralInRange<int>(0, 7) != 0;
            USHORT characteristic = subscribed ? Subscribed[input.ConsumeIntegralInRange<std::size_t>(0, 3)]
                                               : Unsubscribed[input.ConsumeIntegralInRange<std::size_t>(0, 1)];
            std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 512);
            std::vector<std::uint8_t> value = input.ConsumeBytes<std::uint8_t>(length);
            value.resize(length, static_cast<std::uint8_t>(length));
            bool sent = host::NotifyFromDevice(Names[device], characteristic, value);
            FUZZ_CHECK(sent == subscribed, "characteristic " + std::to_string(characteristic) +
                                               (subscribed ? " not notifying though subscribed" : " notifying unasked"));
            if (!sent) continue;
            std::string frame(value.begin(), value.end());
            frame += static_cast<char>(device);
            frame += '\0';
            total += frame.size();
            queues[device].push_back(std::move(frame));
        }
        std::string stream = active->Receive(total, std::chrono::seconds(5));
        FUZZ_CHECK(stream.size() == total,
                   "subscriber got " + std::to_string(stream.size()) + " of " + std::to_string(total) + " bytes");
        std::array<std::size_t, Devices> next{};
        FUZZ_CHECK(Interleaved(stream, 0, queues, next), "frames torn, reordered or mistagged: " + Hex(stream));
    }
    FUZZ_CHECK(host::WaitUntilDevicesIdle(std::chrono::seconds(5)), "devices never idle");
    std::string extra = active->Pending();
    FUZZ_CHECK(extra.empty(), "bytes nobody sent: " + Hex(extra));
    std::string stray = inactive->Pending();
    FUZZ_CHECK(stray.empty(), "an inactive subscriber got " + Hex(stray));
    return 0;
}
