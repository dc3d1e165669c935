// KestraneServiceController: the process's one service object. At start it
// brings the device layer up (every paired device enumerated and connected
// before RUNNING) and has the thread pool start the socket endpoints; its
// command operations act on the devices.
#pragma once

#include <atomic>

#include "ble/device_manager.h"
#include "platform/owned.h"
#include "service/service_base.h"

namespace kestrane {

class KestraneServiceController : public CServiceBase {
public:
    // Throws the platform's error code when StoppedEvent cannot be created.
    KestraneServiceController();
    ~KestraneServiceController() override;

protected:
    void OnStart(DWORD argc, LPWSTR* argv) override;
    void OnStop() override;

    // Created by OnStart; lives until the process ends (see the .cpp).
    DeviceManager* Devices = nullptr;
    // Set by OnStop; the worker starts no listener once it is.
    std::atomic<LONG> Stopping{0};
    // Manual reset: set by the worker, waited for by OnStop.
    platform::UniqueHandle StoppedEvent;

private:
    void ServiceWorker();
    static DWORD WINAPI RunWorkItem(LPVOID record);

    // Whether a worker was queued that may still use this object.
    bool WorkerQueued = false;
};

}  // namespace kestrane
