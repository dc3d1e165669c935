// The commands clients send as control codes 128-149.
#include <string>
#include <vector>

#include "controller/device_table.h"
#include "controller/kestrane_service_controller.h"
#include "net/endpoints.h"
#include "platform/debug_output.h"
#include "platform/sockets.h"
#include "platform/text.h"
#include "update/firmware_transfer.h"

namespace kestrane {
namespace {

// Log prefixes for RunTargetCommand's line, one per family of commands: every subscribe and
// unsubscribe handler shares the first, and every control-code write shares the second.
constexpr WORD Info = EVENTLOG_INFORMATION_TYPE;
constexpr const wchar_t* Subscribing = L"Subscribing To: ";
constexpr const wchar_t* ControlCommand = L"Shutting Down";
constexpr const wchar_t* FirmwareAndReads = L"starting OTA for ";

// Adapts a device-manager operation without a result.
template <void (DeviceManager::*Operation)(std::uint32_t)>
std::optional<std::int32_t> Run(DeviceManager& devices, std::uint32_t index) {
    (devices.*Operation)(index);
    // Returning nothing tells RunTargetCommand that there is no reply to send on the data socket.
    return std::nullopt;
}

// The code is fixed when the template is instantiated, so each OnControlCommandN handler is one
// instantiation that passes its own number to WriteControlCommand and, like Run, yields no reply.
template <int Command>
std::optional<std::int32_t> WriteCommand(DeviceManager& devices, std::uint32_t index) {
    devices.WriteControlCommand(index, Command);
    return std::nullopt;
}

}  // namespace

// Finds the connected device by name under the lists' lock, logs the index it found, runs the
// operation at that index, and sends any result on the data socket once the lock is released.
void KestraneServiceController::RunTargetCommand(const std::string& name, const wchar_t* family,
                                                 const DeviceOperation& operation, const wchar_t* notFoundDebug,
                                                 bool locksItself) {
    // Before OnStart has made the device manager nothing is connected yet.
    DeviceManager* devices = Devices.load();
    // Default-constructed, this lock owns nothing, so a null manager leaves nothing to release and
    // the owns_lock check below is false.
    std::unique_lock<std::mutex> lock;
    std::int32_t index = -1;
    if (devices) {
        lock = devices->LockDevices();
        index = devices->FindConnectedDevice(name);
    }
    LogEvent(family + platform::Widen(name) + L" at index " + std::to_wstring(index), Info);
    // A null manager leaves index at -1 and ends here too, so devices is never dereferenced when
    // null.
    if (index == -1) {
        if (notFoundDebug) platform::OutputDebugStringW(notFoundDebug);
        LogEvent(L"INDEX NOT FOUND", Info);
        return;
    }
    // An operation that locks for itself must not find the lock held by this thread: the lists'
    // mutex would be locked twice.
    if (locksItself) lock.unlock();
    std::optional<std::int32_t> result = operation(*devices, static_cast<std::uint32_t>(index));
    // The lock is dropped before the reply goes out, so a slow data-socket client does not hold
    // the device lists.
    if (lock.owns_lock()) lock.unlock();
    // The result is sent as an unsigned 32-bit value; for example -1 would go out as 4294967295.
    if (result) SendOnDataSocket(static_cast<std::uint32_t>(*result));
}

// Unlike the other handlers, it writes a debug line before looking the device up and another when
// no device has the name.
void KestraneServiceController::OnSubscribePose6D() {
    std::string name = ReadTargetDeviceName();
    std::wstring line = L"\nSubscribing to pose 6d for: " + platform::PeerText(platform::Widen(name));
    platform::OutputDebugStringW(line.c_str());
    RunTargetCommand(name, Subscribing, Run<&DeviceManager::SubscribePose6D>, L"\nindex not found");
}

void KestraneServiceController::OnSubscribePoint2D() {
    RunTargetCommand(ReadTargetDeviceName(), Subscribing, Run<&DeviceManager::SubscribePoint2D>);
}

void KestraneServiceController::OnSubscribeGesture() {
    RunTargetCommand(ReadTargetDeviceName(), Subscribing, Run<&DeviceManager::SubscribeGesture>);
}

void KestraneServiceController::OnSubscribeButton() {
    RunTargetCommand(ReadTargetDeviceName(), Subscribing, Run<&DeviceManager::SubscribeButton>);
}

void KestraneServiceController::OnUnsubscribePose6D() {
    RunTargetCommand(ReadTargetDeviceName(), Subscribing, Run<&DeviceManager::UnsubscribePose6D>);
}

void KestraneServiceController::OnUnsubscribePoint2D() {
    platform::OutputDebugStringW(L"SUBSCRIBING TO POINTER");
    RunTargetCommand(ReadTargetDeviceName(), Subscribing, Run<&DeviceManager::UnsubscribePoint2D>);
}

void KestraneServiceController::OnUnsubscribeGesture() {
    RunTargetCommand(ReadTargetDeviceName(), Subscribing, Run<&DeviceManager::UnsubscribeGesture>);
}

void KestraneServiceController::OnUnsubscribeButton() {
    RunTargetCommand(ReadTargetDeviceName(), Subscribing, Run<&DeviceManager::UnsubscribeButton>);
}

void KestraneServiceController::OnControlCommand3() { RunTargetCommand(ReadTargetDeviceName(), ControlCommand, WriteCommand<3>); }
void KestraneServiceController::OnControlCommand4() { RunTargetCommand(ReadTargetDeviceName(), ControlCommand, WriteCommand<4>); }
void KestraneServiceController::OnControlCommand5() { RunTargetCommand(ReadTargetDeviceName(), ControlCommand, WriteCommand<5>); }
void KestraneServiceController::OnControlCommand6() { RunTargetCommand(ReadTargetDeviceName(), ControlCommand, WriteCommand<6>); }
void KestraneServiceController::OnControlCommand7() { RunTargetCommand(ReadTargetDeviceName(), ControlCommand, WriteCommand<7>); }

// ReadBatteryLevel's result, when it has one, is the only thing sent back on the data socket.
void KestraneServiceController::OnReadBatteryLevel() {
    RunTargetCommand(ReadTargetDeviceName(), FirmwareAndReads,
                     [](DeviceManager& devices, std::uint32_t index) { return devices.ReadBatteryLevel(index); });
}

void KestraneServiceController::OnReadOtaInfo() {
    RunTargetCommand(ReadTargetDeviceName(), FirmwareAndReads,
                     [](DeviceManager& devices, std::uint32_t index) { return devices.ReadOtaInfo(index); });
}

void KestraneServiceController::OnStartFirmwareUpdate() {
    // The update waits and talks to the device at length: it takes the lists'
    // lock only for its short steps.
    RunTargetCommand(
        ReadTargetDeviceName(), FirmwareAndReads,
        [](DeviceManager& devices, std::uint32_t index) -> std::optional<std::int32_t> {
            // Returning nullopt means no data-socket reply; the lists' lock was already released
            // before this lambda ran, because locksItself is true.
            StartFirmwareUpdate(devices, index);
            return std::nullopt;
        },
        nullptr, true);
}

// Each listed name goes to every active name client, followed by END; a client that fails a send
// is marked inactive and skipped from then on.
void KestraneServiceController::OnSendDeviceNames() {
    LogEvent(L"sending Names", Info);
    // The names are taken under the lock; the sends happen outside it.
    std::vector<std::wstring> names;
    if (DeviceManager* devices = Devices.load()) {
        auto lock = devices->LockDevices();
        for (const BleDevice* record : devices->ConnectedDevices) names.push_back(record->Name);
    }
    // A client that does not read is dropped within this one bound for the
    // whole list, so no client holds up the control codes.
    const auto deadline = NameListDeadline();
    for (const std::wstring& name : names) {
        std::string narrow = platform::Narrow(name);
        std::string_view bytes = platform::UpToNul(std::string_view(narrow));
        LogEvent(name, Info);
        NameClientList().ForEach([&](ClientEntry& entry) {
            if (entry.Active.load() == 0) return;
            int sent = SendToNameClient(entry, bytes, deadline);
            // Read straight after the send, so the logged code comes from the send itself.
            int error = platform::WSAGetLastError();
            platform::OutputDebugStringW(L"sending name\n");
            if (sent == SOCKET_ERROR) {
                platform::OutputDebugStringW(L"sending name error\n");
                LogEvent(L"WRITE ERROR: " + std::to_wstring(error), Info);
                // From here on this client is skipped for the remaining names and for END.
                entry.Active.store(0);
            }
        });
    }
    // END closes the list; with no connected devices, it is all a client receives.
    NameClientList().ForEach([&](ClientEntry& entry) {
        platform::OutputDebugStringW(L"sending end");
        if (entry.Active.load() == 0) return;
        if (SendToNameClient(entry, "END", deadline) == SOCKET_ERROR) {
            entry.Active.store(0);
            platform::OutputDebugStringW(L"Write Error\n");
        }
    });
}

void KestraneServiceController::OnReconnectDevices() {
    DeviceManager* devices = Devices.load();
    if (!devices) return;  // OnStart has not made the manager yet: nothing to reconnect
    auto lock = devices->LockDevices();
    devices->EnumerateDevices();
    const std::size_t count = devices->EnumeratedDevices.size();
    // ConnectEnumerated refills the list, so indexes are assigned afresh, and an index held from
    // before may now name another device.
    devices->ConnectedDevices.clear();
    // With nothing enumerated the list stays empty, yet the table is still announced, so clients
    // learn that nothing is connected.
    if (count != 0) ConnectEnumerated(*devices);
    AnnounceDeviceTable(*devices, true);
}

}  // namespace kestrane
