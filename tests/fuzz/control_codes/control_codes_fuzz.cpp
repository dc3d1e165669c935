// Sequences of control codes 0 to 255, as the dispatcher hands them over,
// mixed with devices coming and going, target names set over the name
// channel and notifications from the devices. Subscriber counts never go
// below zero, and an inactive subscriber is never sent a frame.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "controller/kestrane_service_controller.h"
#include "fuzz_support.h"
#include "net/endpoints.h"
#include "platform/host/sockets/sockets_control.h"

using kestrane::fuzz::Hex;

namespace {

const char* const Names[] = {"Ring-A1", "Ring-B2", "Odd-3"};
constexpr USHORT Inputs[] = {0x0205, 0x0206, 0x0207, 0x0208};

// The service object as the dispatcher's thread sees it, with the device
// manager OnStart would have made.
class Controller : public kestrane::KestraneServiceController {
public:
    void Use(kestrane::DeviceManager* devices) { Devices.store(devices); }
};

kestrane::DeviceManager* devices = nullptr;
host::LoopbackClient* active = nullptr;
host::LoopbackClient* inactive = nullptr;

void CheckCounts() {
    auto lock = devices->LockDevices();
    for (const kestrane::BleDevice* r : devices->EnumeratedDevices) {
        for (std::int32_t count : {r->Pose6DSubscriberCount, r->Point2DSubscriberCount, r->ButtonSubscriberCount,
                                   r->GestureSubscriberCount, r->Pose6DSubscribed, r->Point2DSubscribed,
                                   r->ButtonSubscribed, r->GestureSubscribed})
            FUZZ_CHECK(count >= 0, "a subscriber count below zero on " + std::string(r->Name.begin(), r->Name.end()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestrane::fuzz::HostRoot();
    host::SetLinkDelay(std::chrono::milliseconds(0));
    // The update's cloud check ends before it sends anything.
    setenv("KESTRANE_CLOUD_ENDPOINT", "not a url at all", 1);
    std::string file = "{\"devices\":[";
    for (std::size_t d = 0; d < 3; ++d)
        file += std::string(d ? "," : "") + "{\"name\":\"" + Names[d] + "\",\"address\":\"c0ffee00a1b" +
                std::to_string(d) + "\",\"layout\":\"standard\",\"loader\":true}";
    host::LoadDevices(file + "]}");
    devices = new kestrane::DeviceManager(kestrane::DeviceManager::WithoutEndpoints{});
    {
        auto lock = devices->LockDevices();
        devices->EnumerateDevices();
        for (std::uint32_t i = 0; i < devices->EnumeratedDevices.size(); ++i) devices->ConnectDevice(i);
    }
    auto* controller = new Controller;  // lives as the service object does
    controller->Use(devices);
    kestrane::CServiceBase::ServiceInstance = controller;
    active = new host::LoopbackClient;
    kestrane::SubscriberList().Append(host::LocalPair(*active), 1000);
    inactive = new host::LoopbackClient;
    kestrane::SubscriberList().Append(host::LocalPair(*inactive), 1000).Active.store(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::error_code ignored;
    std::filesystem::remove(kestrane::fuzz::HostRoot() / "eventlog.jsonl", ignored);
    host::ClearCapturedDebugOutput();
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 7)) {
            case 0:
            case 1:
            case 2: {
                DWORD code = input.ConsumeIntegral<std::uint8_t>();
                // Stop, pause, continue and shutdown end the service object
                // itself: the lifecycle has tests of its own.
                if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_PAUSE || code == SERVICE_CONTROL_CONTINUE ||
                    code == SERVICE_CONTROL_SHUTDOWN)
                    break;
                kestrane::CServiceBase::ServiceControlHandler(code);
                break;
            }
            case 3: {
                std::string name = input.ConsumeBool() ? Names[input.ConsumeIntegralInRange<int>(0, 2)]
                                                       : input.ConsumeRandomLengthString(9);
                kestrane::SetTargetDeviceName(name);
                break;
            }
            case 4:
                host::SetDevicePresent(Names[input.ConsumeIntegralInRange<int>(0, 2)], input.ConsumeBool());
                break;
            case 5:
                host::NotifyFromDevice(Names[input.ConsumeIntegralInRange<int>(0, 2)],
                                       Inputs[input.ConsumeIntegralInRange<int>(0, 3)],
                                       input.ConsumeBytes<BYTE>(input.ConsumeIntegralInRange<int>(0, 24)));
                break;
            default:
                host::WaitUntilDevicesIdle(std::chrono::seconds(5));
                break;
        }
        CheckCounts();
        active->Pending();  // read, so the subscriber never falls behind
    }
    FUZZ_CHECK(host::WaitUntilDevicesIdle(std::chrono::seconds(10)), "devices never idle");
    CheckCounts();
    active->Pending();
    std::string stray = inactive->Pending();
    FUZZ_CHECK(stray.empty(), "an inactive subscriber got " + Hex(stray));
    return 0;
}
