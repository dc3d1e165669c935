// KestraneServiceController: the process's one service object. At start it
// brings the device layer up (every paired device enumerated and connected
// before RUNNING) and has the thread pool start the socket endpoints; its
// command operations act on the devices.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

    void OnSubscribePose6D() override;
    void OnSubscribePoint2D() override;
    void OnSubscribeGesture() override;
    void OnSubscribeButton() override;
    void OnUnsubscribePose6D() override;
    void OnUnsubscribePoint2D() override;
    void OnUnsubscribeGesture() override;
    void OnUnsubscribeButton() override;
    void OnControlCommand5() override;
    void OnSendDeviceNames() override;
    void OnControlCommand3() override;
    void OnControlCommand4() override;
    void OnControlCommand6() override;
    void OnControlCommand7() override;
    void OnReconnectDevices() override;
    void OnStartFirmwareUpdate() override;
    void OnReadBatteryLevel() override;
    void OnReadOtaInfo() override;

    // Created by OnStart, and published with its lists locked, so a command
    // that finds it waits until every device is connected; null before. Lives
    // until the process ends (see the .cpp).
    std::atomic<DeviceManager*> Devices{nullptr};
    // Set by OnStop; the worker starts no listener once it is.
    std::atomic<LONG> Stopping{0};
    // Manual reset: set by the worker, waited for by OnStop.
    platform::UniqueHandle StoppedEvent;

private:
    // What a target-device command does with the device's index; a value it
    // returns goes to the data socket.
    using DeviceOperation = std::function<std::optional<std::int32_t>(DeviceManager&, std::uint32_t)>;
    // Looks `name` up, logs the family's line, then runs the operation, or
    // logs "INDEX NOT FOUND" (after `notFoundDebug`, if given). The device
    // lists stay locked during the operation unless it `locksItself`.
    void RunTargetCommand(const std::string& name, const wchar_t* family, const DeviceOperation& operation,
                          const wchar_t* notFoundDebug = nullptr, bool locksItself = false);
    // The enumerated devices connected, with their lines; lists locked.
    void ConnectEnumerated(DeviceManager& devices);

    void ServiceWorker();
    static DWORD WINAPI RunWorkItem(LPVOID record);

    // Whether a worker was queued that may still use this object.
    bool WorkerQueued = false;
};

}  // namespace kestrane
