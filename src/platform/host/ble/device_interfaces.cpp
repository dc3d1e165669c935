// The device interface files of the simulated devices: CreateFileW on a
// "\\?\..." path.
#include "platform/host/ble/simulated_world.h"
#include "platform/host/case_blind.h"
#include "platform/host/handles.h"
#include "platform/last_error.h"

namespace host {

// Compares the path case-blind, for each present device, first with the device's own BLE interface
// path and then with each service's path. A service match records the service's index in the
// handle. No match sets ERROR_FILE_NOT_FOUND.
HANDLE SimulatedDeviceWorld::OpenInterface(const std::wstring& path) {
    BleWorld& world = World();
    std::lock_guard<std::mutex> guard(world.lock);
    for (const auto& dev : world.devices) {
        if (!dev->present) continue;
        if (dev->hasInterface && SameIgnoringCase(path, dev->interfacePath)) {
            auto h = std::make_shared<InterfaceHandle>();
            h->device = dev;
            return AddHandle(std::move(h));
        }
        for (std::size_t s = 0; s < dev->services.size(); ++s) {
            if (!SameIgnoringCase(path, dev->services[s].interfacePath)) continue;
            auto h = std::make_shared<InterfaceHandle>();
            h->device = dev;
            h->service = static_cast<int>(s);
            return AddHandle(std::move(h));
        }
    }
    platform::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

}  // namespace host
