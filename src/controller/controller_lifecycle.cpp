#include <memory>
#include <mutex>
#include <vector>

#include "controller/device_table.h"
#include "controller/kestrane_service_controller.h"
#include "net/framed_stream.h"
#include "net/endpoints.h"
#include "update/firmware_transfer.h"
#include "platform/last_error.h"
#include "platform/threads.h"

namespace kestrane {
namespace {

// The record a queued work item carries: which operation, on which object.
struct WorkItem {
    void (KestraneServiceController::*Operation)();
    KestraneServiceController* Service;
};

// Device managers are never destroyed: listener and callback threads use
// them until the process ends. Kept here so they stay reachable.
std::vector<std::unique_ptr<DeviceManager>>& KeptDeviceManagers() {
    static auto* managers = new std::vector<std::unique_ptr<DeviceManager>>;
    return *managers;
}

DeviceManager* NewDeviceManager() {
    static std::mutex* lock = new std::mutex;
    auto manager = std::make_unique<DeviceManager>();
    std::lock_guard<std::mutex> guard(*lock);
    KeptDeviceManagers().push_back(std::move(manager));
    return KeptDeviceManagers().back().get();
}

}  // namespace

KestraneServiceController::KestraneServiceController()
    : CServiceBase(L"KestraneService"), StoppedEvent(platform::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!StoppedEvent) throw platform::GetLastError();
}

KestraneServiceController::~KestraneServiceController() {
    // A worker still queued would use this object after it is gone: let it
    // finish first (it never blocks, and starts nothing once Stopping is set).
    if (WorkerQueued && StoppedEvent) {
        Stopping = 1;
        platform::WaitForSingleObject(StoppedEvent.get(), INFINITE);
    }
}

void KestraneServiceController::OnStart(DWORD, LPWSTR*) {
    LogEvent(L"Tarnwick in OnStart", EVENTLOG_INFORMATION_TYPE);

    auto item = std::make_unique<WorkItem>(WorkItem{&KestraneServiceController::ServiceWorker, this});
    if (!platform::QueueUserWorkItem(&KestraneServiceController::RunWorkItem, item.get(), WT_EXECUTELONGFUNCTION)) {
        DWORD error = platform::GetLastError();
        // No worker will set the event: release a stop that may already be
        // waiting for it (one can arrive while OnStart runs).
        platform::SetEvent(StoppedEvent.get());
        throw error;
    }
    item.release();  // the work item frees it
    WorkerQueued = true;

    DeviceManager* devices = NewDeviceManager();
    {
        auto lock = devices->LockDevices();
        Devices.store(devices);
        devices->EnumerateDevices();
        ConnectEnumerated(*devices);
        AnnounceDeviceTable(*devices, false);
    }
    SetTargetDeviceName("");
}

void KestraneServiceController::ConnectEnumerated(DeviceManager& devices) {
    const std::size_t count = devices.EnumeratedDevices.size();
    if (count == 0) return;
    LogEvent(L"devices > 0", EVENTLOG_INFORMATION_TYPE);
    for (std::size_t i = 0; i < count; ++i) {
        LogEvent(L"Connecting To: " + devices.EnumeratedDevices[i]->Name, EVENTLOG_INFORMATION_TYPE);
        devices.ConnectDevice(static_cast<std::uint32_t>(i));
    }
    for (std::size_t j = 0; j < devices.ConnectedDevices.size(); ++j)
        LogEvent(L"Connected To: " + devices.ConnectedDevices[j]->Name, EVENTLOG_INFORMATION_TYPE);
}

DWORD WINAPI KestraneServiceController::RunWorkItem(LPVOID record) {
    std::unique_ptr<WorkItem> item(static_cast<WorkItem*>(record));
    (item->Service->*item->Operation)();
    return 0;
}

void KestraneServiceController::ServiceWorker() {
    // The event is set whatever happens here: OnStop waits for it.
    struct SetOnExit {
        HANDLE event;
        ~SetOnExit() { platform::SetEvent(event); }
    } setStopped{StoppedEvent.get()};
    if (Stopping == 0) {
        try {
            StartNameChannel();
            StartDataSocketListener();
            framed::StartFramedStreamListener();
            StartDeviceWatcher();
        } catch (...) {
            // A listener that cannot start logs its own line; the thread pool
            // must not see an exception.
        }
    }
}

void KestraneServiceController::OnStop() {
    LogEvent(L"Tarnwick in OnStop", EVENTLOG_INFORMATION_TYPE);
    Stopping = 1;
    // A client waiting for the end of a firmware update hears it now: the
    // service will not finish it.
    EndFirmwareTransferForStop();
    if (platform::WaitForSingleObject(StoppedEvent.get(), INFINITE) != WAIT_OBJECT_0) throw platform::GetLastError();
}

}  // namespace kestrane
