#include "update/firmware_transfer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "ble/uuids.h"
#include "net/framed_stream.h"
#include "platform/callback_guard.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/threads.h"

#include "update/version_check.h"

namespace kestrane {
namespace {

constexpr std::uint8_t Ready = 0x00, Complete = 0x01, Refused = 0xFF;
constexpr std::uint8_t LoaderImageCode = 2;
constexpr std::uint32_t LoaderImageIndex = 3;
constexpr std::size_t PieceSize = 20;

// Guarding. Lock guards every field of Transfer and is held for short steps
// only, never across a device write, a status read or a wait; when the
// devices lock is needed too it is taken first (RegisterOtaControlEvent
// holds it around its Lock step), never while Lock is held.
//
// On top of Lock, a turn: one thread at a time handles the device's answers
// and the loader checks. An answer is queued in arrival order (under Lock,
// together with its log line); the thread that finds no turn under way takes
// it and handles every queued answer before giving it back, while the others
// only queue theirs and return. A data run happens inside the turn of the
// ready answer that started it, so while it sends, every later answer waits
// its turn and nothing but the run touches the position and the sending
// flag. A loader check waits for the turn like an answer, and is dropped
// when its start is no longer the current one (Attempt), the pause is over
// or a data run is under way. Only the dispatcher's start
// (BeginFirmwareTransfer) acts outside the turn: it must not wait for a run.
struct PendingAnswer {
    std::uint64_t Record;
    std::uint8_t Code;
};

struct Transfer {
    std::mutex Lock;
    FirmwareTransferState State;
    std::uint64_t Attempt = 0;  // bumped by every BeginFirmwareTransfer
    std::deque<PendingAnswer> Answers;  // waiting for their turn, oldest first
    bool Answering = false;  // the turn is taken
    std::condition_variable TurnGivenBack;
    std::set<std::uint64_t> LoaderWaits;  // starts whose loader wait runs
    std::set<std::uint64_t> Registered;  // records whose answers already reach us
    // The registrations' contexts: they live as long as the registrations,
    // that is for good.
    std::vector<std::unique_ptr<OtaControlEventContext>> Contexts;
    // Whether the current start's failure has been told to the framed
    // stream (or there is no start): a client waiting for the end hears of
    // a failure once, whatever ended it.
    bool FailureTold = true;
    DeviceManager* Devices = nullptr;  // of the current start
};

Transfer& T() {
    static auto* transfer = new Transfer;  // never destroyed: callbacks may run at exit
    return *transfer;
}

void Log(const std::wstring& line) { platform::OutputDebugStringW(line.c_str()); }

// Records are named by their Serial between steps: a reconnect may let go of
// a record the transfer still names.
using RecordSerial = std::uint64_t;

// The record's current position in ConnectedDevices; the caller holds the
// devices lock. A record a reconnect replaced has none.
std::optional<std::uint32_t> IndexOf(const DeviceManager& devices, RecordSerial record) {
    for (std::size_t i = 0; i < devices.ConnectedDevices.size(); ++i)
        if (devices.ConnectedDevices[i]->Serial == record) return static_cast<std::uint32_t>(i);
    return std::nullopt;
}

// Where the record stands now, for the framed stream's events.
std::uint16_t FramedIndex(DeviceManager& devices, RecordSerial record) {
    auto lock = devices.LockDevices();
    auto index = IndexOf(devices, record);
    return index ? static_cast<std::uint16_t>(*index) : framed::NoIndex;
}

// Tells framed clients that the current start failed, once per start.
void TellFailure(DeviceManager& devices, RecordSerial record) {
    {
        std::lock_guard<std::mutex> guard(T().Lock);
        if (T().FailureTold || T().State.Device != record) return;
        T().FailureTold = true;
    }
    if (framed::HasFramedClients()) framed::PublishFirmwareEnd(FramedIndex(devices, record), false);
}

std::optional<RecordSerial> RecordAt(DeviceManager& devices, std::uint32_t index) {
    auto lock = devices.LockDevices();
    if (index >= devices.ConnectedDevices.size()) return std::nullopt;
    return devices.ConnectedDevices[index]->Serial;
}

// Writes to a characteristic of the record, wherever it now stands; false
// when it is connected no more. `written` tells whether the write went.
bool WriteTo(DeviceManager& devices, RecordSerial record, BTH_LE_GATT_CHARACTERISTIC BleDevice::*field,
             const unsigned char* bytes, std::int32_t length, bool& written) {
    auto lock = devices.LockDevices();
    auto index = IndexOf(devices, record);
    written = false;
    if (!index) return false;
    written = devices.WriteCharacteristic(*index, devices.ConnectedDevices[*index]->*field, bytes, length);
    return true;
}

// Reads the status characteristic; an unreadable status counts as "not in
// the loader", so the loader image is never sent on a guess.
bool ReadInLoader(DeviceManager& devices, RecordSerial serial) {
    auto lock = devices.LockDevices();
    const BleDevice* record = devices.ConnectedRecord(serial);
    if (!record) return false;
    unsigned char buffer[40] = {};
    auto* value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer);
    BTH_LE_GATT_CHARACTERISTIC status = record->OtaStatusChar;
    HRESULT hr = platform::BluetoothGATTGetCharacteristicValue(record->DeviceHandle, &status, sizeof buffer, value,
                                                               nullptr, BLUETOOTH_GATT_FLAG_NONE);
    return hr == S_OK && value->DataSize >= 2 && value->DataSize <= sizeof buffer - 4 && value->Data[1] == 1;
}

bool CheckLoader(DeviceManager& devices, RecordSerial record) {
    bool inLoader = ReadInLoader(devices, record);
    {
        std::lock_guard<std::mutex> guard(T().Lock);
        T().State.InLoader = inLoader ? 1 : 0;
    }
    Log(inLoader ? L"\nin loader" : L"\nnot in loader");
    return inLoader;
}

bool Connected(DeviceManager& devices, RecordSerial record) {
    auto lock = devices.LockDevices();
    return IndexOf(devices, record).has_value();
}

struct StartOutcome {
    bool LoaderWait = false;   // the loader image was announced to a device not in its loader
    std::uint64_t Attempt = 0;  // the start it was written for
};

// Writes the current image's start command.
StartOutcome StartCurrentImage(DeviceManager& devices, RecordSerial record) {
    std::string path;
    std::uint8_t code = 0;
    bool inLoader = false;
    std::uint64_t attempt = 0;
    RecordSerial current = 0;
    {
        std::lock_guard<std::mutex> guard(T().Lock);
        FirmwareTransferState& s = T().State;
        if (s.ImageIndex >= s.FirmwareImageList.size()) return {};
        path = s.FirmwareImageList[s.ImageIndex];
        code = ImageTypeCode(s.ImageIndex);
        inLoader = s.InLoader != 0;
        attempt = T().Attempt;
        current = s.Device;
        if (s.ImageIndex == LoaderImageIndex) {
            Log(inLoader ? L"\nPause finished" : L"\nAbout to pause for STM");
            s.Paused = inLoader ? 0 : 1;
        }
    }
    // An image that cannot be read has no size to announce: nothing is sent,
    // and the next start tries the same image again.
    if (!LoadImageFile(path)) {
        Log(L"\nOTA FAILED cannot read " + platform::Widen(path));
        {
            std::lock_guard<std::mutex> guard(T().Lock);
            T().State.Paused = 0;
        }
        TellFailure(devices, current);
        return {};
    }
    std::int32_t size = 0;
    {
        std::lock_guard<std::mutex> guard(T().Lock);
        size = T().State.ImageSize;
    }
    auto command = ImageStartCommand(code, static_cast<std::uint32_t>(size));
    bool written = false;
    bool connected = WriteTo(devices, record, &BleDevice::OtaControlChar, command.data(),
                             static_cast<std::int32_t>(command.size()), written);
    if (!written) TellFailure(devices, record);
    if (!connected) return {};
    return {code == LoaderImageCode && !inLoader, attempt};
}

// Gives the turn back; the caller holds Lock.
void GiveTurnBack() {
    T().Answering = false;
    T().TurnGivenBack.notify_all();
}

void HandleAnswer(DeviceManager& devices, const PendingAnswer& answer);

// Handles the queued answers one by one, then gives the turn back. The
// caller holds the turn; `first` runs before the answers.
template <typename First>
void InTurn(DeviceManager& devices, First&& first) {
    try {
        first();
        for (;;) {
            PendingAnswer next{};
            {
                std::lock_guard<std::mutex> guard(T().Lock);
                if (T().Answers.empty()) {
                    GiveTurnBack();  // together with the empty test: no answer is left behind
                    return;
                }
                next = T().Answers.front();
                T().Answers.pop_front();
            }
            HandleAnswer(devices, next);
        }
    } catch (...) {
        std::lock_guard<std::mutex> guard(T().Lock);
        GiveTurnBack();  // what is still queued goes with the next answer's turn
        throw;
    }
}

// Whether the loader wait of `attempt` is over; the caller holds Lock.
bool LoaderWaitOver(std::uint64_t attempt) {
    const FirmwareTransferState& s = T().State;
    return T().Attempt != attempt || s.Paused == 0 || s.Sending != 0;
}

// Takes the turn for a loader check of `attempt`; false, without it, when
// that wait is over.
bool TakeTurnForLoaderCheck(std::uint64_t attempt) {
    std::unique_lock<std::mutex> lock(T().Lock);
    T().TurnGivenBack.wait(lock, [&] { return !T().Answering || LoaderWaitOver(attempt); });
    if (LoaderWaitOver(attempt)) return false;
    T().Answering = true;
    return true;
}

// One loader check, in the turn: the device the transfer now updates is read
// and the loader image announced again. True while the device is not in its
// loader yet.
bool LoaderCheck(DeviceManager& devices) {
    RecordSerial record = 0;
    {
        std::lock_guard<std::mutex> guard(T().Lock);
        record = T().State.Device;
    }
    if (!Connected(devices, record)) {
        // Reconnected or gone: its answers are not heard any more, so only a
        // new start can go on.
        Log(L"\nOTA FAILED device not connected");
        {
            std::lock_guard<std::mutex> guard(T().Lock);
            T().State.Paused = 0;
        }
        TellFailure(devices, record);
        return false;
    }
    bool inLoader = CheckLoader(devices, record);
    bool waiting = StartCurrentImage(devices, record).LoaderWait;
    return waiting && !inLoader;
}

// Waits for the device's loader on a thread of its own, so neither the
// dispatcher (stop included) nor the device's answers are held up, and
// gives up after LoaderChecks checks. The wait belongs to the start that
// wrote the loader image's command: once another start has begun, the pause
// is over or a data run is under way, it ends without writing.
void WaitForLoader(DeviceManager& devices, std::uint64_t attempt) {
    {
        std::lock_guard<std::mutex> guard(T().Lock);
        if (!T().LoaderWaits.insert(attempt).second) return;  // this start's wait is under way
    }
    std::thread([&devices, attempt] {
        platform::GuardCallback(L"WaitForLoader", [&] {
            bool waiting = true;
            for (int check = 1; waiting && check <= LoaderChecks; ++check) {
                platform::Sleep(8000);
                if (!TakeTurnForLoaderCheck(attempt)) return;
                InTurn(devices, [&] { waiting = LoaderCheck(devices); });
            }
            if (!waiting) return;
            RecordSerial record = 0;
            {
                std::lock_guard<std::mutex> guard(T().Lock);
                if (LoaderWaitOver(attempt)) return;
                Log(L"\nOTA FAILED loader not entered");
                T().State.Paused = 0;
                record = T().State.Device;
            }
            TellFailure(devices, record);
        });
        std::lock_guard<std::mutex> guard(T().Lock);
        T().LoaderWaits.erase(attempt);
    }).detach();
}

void SendImageStartFor(DeviceManager& devices, RecordSerial record) {
    StartOutcome started = StartCurrentImage(devices, record);
    if (started.LoaderWait) WaitForLoader(devices, started.Attempt);
}

void CheckLoaderModeFor(DeviceManager& devices, RecordSerial record) {
    CheckLoader(devices, record);
    SendImageStartFor(devices, record);
}

void SendImageDataFor(DeviceManager& devices, RecordSerial record) {
    std::shared_ptr<const std::vector<unsigned char>> image;
    std::int32_t size = 0;
    std::uint32_t imageIndex = 0;
    {
        std::lock_guard<std::mutex> guard(T().Lock);
        T().State.Sending = 1;
        image = T().State.ImageBytes;  // the bytes this run sends, whatever a new start loads
        size = T().State.ImageSize;
        imageIndex = T().State.ImageIndex;
    }
    for (;;) {
        std::int32_t position = 0;
        {
            std::lock_guard<std::mutex> guard(T().Lock);
            position = T().State.Position;
        }
        if (position >= size || !image) break;
        platform::Sleep(500);
        Log(L"\n writing: " + std::to_wstring(position) + L"/" + std::to_wstring(size));
        std::int32_t length = position < size - static_cast<std::int32_t>(PieceSize) ? static_cast<std::int32_t>(PieceSize)
                                                                                       : size - position;
        {
            std::lock_guard<std::mutex> guard(T().Lock);
            T().State.Position = position + length;
        }
        std::vector<unsigned char> piece(image->begin() + position, image->begin() + position + length);
        bool written = false;
        bool connected = WriteTo(devices, record, &BleDevice::OtaDataChar, piece.data(), length, written);
        // A piece that did not go leaves a torn image: the update has failed,
        // whatever the run does next.
        if (!written) TellFailure(devices, record);
        if (!connected) break;
        if (framed::HasFramedClients())
            framed::PublishFirmwareProgress(FramedIndex(devices, record), static_cast<std::uint8_t>(imageIndex),
                                            static_cast<std::uint32_t>(position + length),
                                            static_cast<std::uint32_t>(size));
    }
    std::lock_guard<std::mutex> guard(T().Lock);
    T().State.Sending = 0;
    T().State.Position = 0;
}

// One answer, in the turn.
void HandleAnswer(DeviceManager& devices, const PendingAnswer& answer) {
    bool sendData = false, finished = false, next = false, refused = false;
    {
        std::lock_guard<std::mutex> guard(T().Lock);
        FirmwareTransferState& s = T().State;
        if (s.Device != answer.Record) return;  // a start for another device came in between
        switch (answer.Code) {
            case Ready:
                if (s.Sending == 0 && s.Paused == 0) {
                    s.Sending = 1;
                    sendData = true;
                }
                break;
            case Complete: {
                auto last = static_cast<std::int64_t>(s.FirmwareImageList.size()) - 1;
                if (static_cast<std::int64_t>(s.ImageIndex) >= last || s.Sending != 0) {
                    s.ImageIndex = 0;
                    s.Sending = s.Paused = s.InLoader = 0;
                    finished = true;
                } else {
                    s.Position = 0;
                    ++s.ImageIndex;
                    next = true;
                }
                break;
            }
            case Refused:
                Log(L"\nOTA FAILED NAK");
                refused = true;
                break;
            default: break;
        }
    }
    if (finished) Log(L"\nOTA FINISHED");
    if (finished) {
        {
            std::lock_guard<std::mutex> guard(T().Lock);
            T().FailureTold = true;
        }
        if (framed::HasFramedClients()) framed::PublishFirmwareEnd(FramedIndex(devices, answer.Record), true);
    }
    if (refused) TellFailure(devices, answer.Record);
    if (sendData) SendImageDataFor(devices, answer.Record);
    if (next) SendImageStartFor(devices, answer.Record);
}

}  // namespace

const std::vector<std::string>& FirmwareImagePaths() {
    static const auto* paths =
        new std::vector<std::string>{"C:\\bcmapp.spec", "C:\\bcmapp.bin", "C:\\stmapp.spec", "C:\\stmapp.bin"};
    return *paths;
}

std::uint8_t ImageTypeCode(std::uint32_t imageIndex) {
    static const std::uint8_t codes[] = {7, 3, 6, 2};
    return imageIndex < 4 ? codes[imageIndex] : 0;
}

std::vector<unsigned char> ImageStartCommand(std::uint8_t code, std::uint32_t size) {
    return {0x10,
            code,
            static_cast<unsigned char>(size & 0xFF),
            static_cast<unsigned char>((size >> 8) & 0xFF),
            static_cast<unsigned char>((size >> 16) & 0xFF),
            static_cast<unsigned char>((size >> 24) & 0xFF)};
}

bool LoadImageFile(const std::string& path) {
    std::ifstream in(platform::NativePath(platform::Widen(path)), std::ios::binary | std::ios::ate);
    if (!in) return false;
    std::streamoff size = in.tellg();
    if (size < 0 || size > std::numeric_limits<std::int32_t>::max()) return false;
    auto bytes = std::make_shared<std::vector<unsigned char>>(static_cast<std::size_t>(size));
    in.seekg(0);
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes->data()), size)) return false;
    std::lock_guard<std::mutex> guard(T().Lock);
    T().State.ImageBytes = std::move(bytes);
    T().State.ImageSize = static_cast<std::int32_t>(size);
    return true;
}

void StartFirmwareUpdate(DeviceManager& devices, std::uint32_t index) {
    StartVersionCheck();  // goes on by itself; the transfer does not wait for it
    platform::Sleep(5000);
    BeginFirmwareTransfer(devices, index);
}

void BeginFirmwareTransfer(DeviceManager& devices, std::uint32_t index) {
    BTH_LE_GATT_CHARACTERISTIC control{};
    RecordSerial record = 0;
    {
        auto lock = devices.LockDevices();
        if (index >= devices.ConnectedDevices.size()) {
            if (framed::HasFramedClients()) framed::PublishFirmwareEnd(framed::NoIndex, false);
            return;
        }
        record = devices.ConnectedDevices[index]->Serial;
        control = devices.ConnectedDevices[index]->OtaControlChar;
    }
    RecordSerial previous = 0;
    {
        std::lock_guard<std::mutex> guard(T().Lock);
        previous = T().State.Device;
    }
    // A start that replaces one still under way ends that one.
    if (previous != record) TellFailure(devices, previous);
    {
        std::lock_guard<std::mutex> guard(T().Lock);
        T().State.FirmwareImageList = FirmwareImagePaths();
        T().State.Device = record;
        T().FailureTold = false;
        T().Devices = &devices;
        ++T().Attempt;  // an earlier start's loader wait ends here
    }
    RegisterOtaControlEvent(devices, index, control);
    CheckLoaderModeFor(devices, record);
}

void RegisterOtaControlEvent(DeviceManager& devices, std::uint32_t index, BTH_LE_GATT_CHARACTERISTIC characteristic) {
    auto lock = devices.LockDevices();
    if (index >= devices.ConnectedDevices.size()) return;
    const RecordSerial record = devices.ConnectedDevices[index]->Serial;
    {
        // A second registration would deliver every answer twice.
        std::lock_guard<std::mutex> guard(T().Lock);
        if (T().Registered.count(record)) return;
    }
    auto context = std::make_unique<OtaControlEventContext>(OtaControlEventContext{index, &devices, record});
    BLUETOOTH_GATT_EVENT_HANDLE event = devices.RegisterCharacteristicEvent(
        index, characteristic, {OtaServiceUuid, OnOtaNotification, context.get(), false, L"pose6d Event registered\n"});
    if (!event) return;
    std::lock_guard<std::mutex> guard(T().Lock);
    T().Registered.insert(record);
    T().Contexts.push_back(std::move(context));
}

void CheckLoaderMode(DeviceManager& devices, std::uint32_t index) {
    if (auto record = RecordAt(devices, index)) CheckLoaderModeFor(devices, *record);
}

void SendImageStart(DeviceManager& devices, std::uint32_t index) {
    if (auto record = RecordAt(devices, index)) SendImageStartFor(devices, *record);
}

void SendImageData(DeviceManager& devices, std::uint32_t index) {
    if (auto record = RecordAt(devices, index)) SendImageDataFor(devices, *record);
}

void CALLBACK OnOtaNotification(BTH_LE_GATT_EVENT_TYPE, PVOID eventParameter, PVOID context) {
    platform::GuardCallback(L"OnOtaNotification", [&] {
        const auto* event = static_cast<const BLUETOOTH_GATT_VALUE_CHANGED_EVENT*>(eventParameter);
        const auto* ctx = static_cast<const OtaControlEventContext*>(context);
        if (!event || !event->CharacteristicValue || !ctx) return;
        const BTH_LE_GATT_CHARACTERISTIC_VALUE& value = *event->CharacteristicValue;
        std::wstring line = L"\n";
        for (ULONG i = 0; i < value.DataSize; ++i) line += L" " + std::to_wstring(value.Data[i]);
        // Answers count only from the device being updated, as long as it is
        // connected: a reconnect leaves old registrations speaking.
        DeviceManager& devices = *ctx->Manager;
        bool connected = value.DataSize > 0 && Connected(devices, ctx->Record);
        {
            std::lock_guard<std::mutex> guard(T().Lock);
            Log(line);  // under the lock: the lines come in the order the answers are handled
            if (!connected || T().State.Device != ctx->Record) return;
            std::uint8_t code = value.Data[0];
            if (code != Ready && code != Complete && code != Refused) return;
            // A data run is under way: this ready answer is not for a start
            // still waiting, and would only send the image again.
            if (code == Ready && T().State.Sending != 0) return;
            T().Answers.push_back({ctx->Record, code});
            if (T().Answering) return;  // the thread whose turn it is handles it
            T().Answering = true;
        }
        InTurn(devices, [] {});
    });
}

void EndFirmwareTransferForStop() {
    DeviceManager* devices = nullptr;
    RecordSerial record = 0;
    {
        std::lock_guard<std::mutex> guard(T().Lock);
        devices = T().Devices;
        record = T().State.Device;
    }
    if (devices) TellFailure(*devices, record);
}

bool LoaderWaitUnderWay() {
    std::lock_guard<std::mutex> guard(T().Lock);
    return !T().LoaderWaits.empty();
}

FirmwareTransferState FirmwareTransferSnapshot() {
    std::lock_guard<std::mutex> guard(T().Lock);
    return T().State;
}

}  // namespace kestrane
