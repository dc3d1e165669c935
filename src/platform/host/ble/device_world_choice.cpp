// Which device world the process uses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/host/ble/bluez/bluez_world.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/host/host_root.h"

namespace host {

namespace {

// An explicit "simulated" or "bluez" decides. Any other nonempty value is reported and then, like
// an unset or empty one, falls back to whether the device file exists. An error while checking for
// the file counts as no file, so BlueZ is chosen.
bool ChooseSimulated() {
    const char* backend = std::getenv("KESTRANE_BLE_BACKEND");
    if (backend && std::strcmp(backend, "simulated") == 0) return true;
    if (backend && std::strcmp(backend, "bluez") == 0) return false;
    if (backend && *backend)
        std::fprintf(stderr, "kestrane host: KESTRANE_BLE_BACKEND=%s is neither simulated nor bluez; choosing by the device file\n",
                     backend);
    const char* file = std::getenv("KESTRANE_BLE_DEVICES");
    std::filesystem::path path = file && *file ? std::filesystem::path(file) : HostRoot() / "ble-devices.json";
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

}  // namespace

bool UsesSimulatedDevices() {
    static const bool simulated = ChooseSimulated();  // chosen once, with the world
    return simulated;
}

DeviceWorld& Devices() {
    // Never destroyed: device threads outlive main.
    static DeviceWorld* world = UsesSimulatedDevices() ? static_cast<DeviceWorld*>(new SimulatedDeviceWorld)
                                                       : MakeBluezDeviceWorld().release();
    return *world;
}

}  // namespace host
