// The device world is only the devices: using it starts nothing else.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "device_files.h"
#include "host_fixture.h"
#include "platform/device_setup.h"
#include "platform/owned.h"

namespace kestrane {
namespace {

using testing::DeviceFile;
using testing::StandardDevice;

// A process the service manager started, touching its devices for the first time.
class DevicesOfAManagedProcess : public testing::HostTest {
protected:
    void SetUp() override {
        setenv("KESTRANE_SERVICE_NAME", "KestraneService", 1);
        HostTest::SetUp();
    }
    void TearDown() override {
        HostTest::TearDown();
        unsetenv("KESTRANE_SERVICE_NAME");
    }
};

TEST_F(DevicesOfAManagedProcess, FirstUseOfTheDevicesServesNoSimulatorSocket) {
    UseDevices(DeviceFile({StandardDevice("Ring-A1", "C0FFEE00A1B2")}));
    platform::DeviceInfoSet set(platform::SetupDiGetClassDevsW(&GUID_DEVCLASS_BLUETOOTH, nullptr, nullptr, DIGCF_PRESENT));
    ASSERT_TRUE(set);
    EXPECT_FALSE(std::filesystem::exists(Root() / "ble.sock"));
}

}  // namespace
}  // namespace kestrane
