// A controller whose device manager the test makes, and the control codes
// sent to it as the dispatcher would.
#pragma once

#include <memory>
#include <vector>

#include "../service/service_support.h"
#include "controller/kestrane_service_controller.h"
#include "host_fixture.h"

namespace kestrane::testing {

// Points the controller's Devices at a manager the test owns, so control codes run against devices
// the fixture set up rather than ones OnStart would build.
class CommandController : public KestraneServiceController {
public:
    // The pointer is not owned. devices_ is declared before controller_, so it is destroyed after
    // the controller that holds it.
    void Use(DeviceManager* devices) { Devices.store(devices); }
};

class CommandTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        controller_ = std::make_unique<CommandController>();
        // ServiceControlHandler is static and reaches the controller only through ServiceInstance,
        // so Send works only between SetUp and TearDown.
        CServiceBase::ServiceInstance = controller_.get();
    }
    void TearDown() override {
        // Cleared before the base tear-down, so no code sent later can reach the controller that
        // controller_ is about to free.
        CServiceBase::ServiceInstance = nullptr;
        HostTest::TearDown();
    }

    // Devices enumerated and connected, as OnStart leaves them.
    DeviceManager& Connect(const std::string& file) {
        UseDevices(file);
        {
            // The device lock is held across enumeration and every connect, and released at the
            // end of this block before the controller is given the manager.
            auto lock = devices_.LockDevices();
            devices_.EnumerateDevices();
            for (std::uint32_t i = 0; i < devices_.EnumeratedDevices.size(); ++i) devices_.ConnectDevice(i);
        }
        controller_->Use(&devices_);
        // The set-up's own debug text and recorded calls are dropped, so a test sees only what its
        // sent code produced.
        ClearDebug();
        host::ClearRecordedCalls();
        return devices_;
    }

    static void Send(DWORD code) { CServiceBase::ServiceControlHandler(code); }
    static std::vector<std::string> Log() {
        std::vector<std::string> out;
        // Keeps only the message text of KestraneService entries, so the event type is not
        // compared.
        for (const Entry& e : Entries("KestraneService")) out.push_back(e.message);
        return out;
    }

    DeviceManager devices_{DeviceManager::WithoutEndpoints{}};
    std::unique_ptr<CommandController> controller_;
};

}  // namespace kestrane::testing
