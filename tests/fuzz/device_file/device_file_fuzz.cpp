// The simulated-device file, and the GATT trees it describes as the service
// discovers them: missing, repeated or excessive services and
// characteristics. A file is refused with a readable reason or loaded; the
// service then lists at most the devices present, connects only listed ones,
// each once, and keeps a service or characteristic only under the role its
// UUID names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "ble/device_manager.h"
#include "ble/uuids.h"
#include "fuzz_support.h"
#include "platform/host/ble/simulated_world.h"

namespace {

// Returns true when every byte of the record is zero, and also when size is 0. The checks below
// take an all-zero service or characteristic record to mean the device does not hold it.
bool Empty(const void* record, std::size_t size) {
    auto* bytes = static_cast<const unsigned char*>(record);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i]) return false;
    return true;
}

// An all-zero record is skipped. Otherwise uuidOf reduces the record's UUID to a 16-bit value, and
// the run aborts when that value differs from role. For example, a ButtonChar whose UUID gives
// 0x0206 fails with "button kept with UUID value 518".
template <typename Record>
void CheckRole(const Record& record, std::uint16_t (*uuidOf)(const Record&), std::uint16_t role, const char* what) {
    if (Empty(&record, sizeof record)) return;
    std::uint16_t value = uuidOf(record);
    FUZZ_CHECK(value == role, std::string(what) + " kept with UUID value " + std::to_string(value));
}

// These adapters give CheckRole one function-pointer signature per record type, and each one
// returns whatever kestrane::ShortUuidValue yields for that record's UUID.
std::uint16_t ServiceValue(const BTH_LE_GATT_SERVICE& s) { return kestrane::ShortUuidValue(s.ServiceUuid); }
std::uint16_t CharacteristicValue(const BTH_LE_GATT_CHARACTERISTIC& c) {
    return kestrane::ShortUuidValue(c.CharacteristicUuid);
}

}  // namespace

// Runs once per process. HostRoot builds the private host root, and a zero link delay keeps every
// input's enumeration and connects from waiting.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestrane::fuzz::HostRoot();
    host::SetLinkDelay(std::chrono::milliseconds(0));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The raw bytes become the file text unchanged, zero bytes included. An empty input gives an
    // empty text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Sums each parsed device's present field. It bounds how many devices the service may list
    // later.
    std::size_t present = 0;
    try {
        // Only a std::runtime_error counts as a refusal. Any other exception escapes and ends the
        // run.
        auto devices = host::ParseDeviceFile(text);
        for (const auto& d : devices) {
            FUZZ_CHECK(d != nullptr, "a parsed device is missing");
            // Streams are the demo's: generated values are another target's.
            if (d->streams.pose6d || d->streams.button || d->streams.gesture || d->streams.point2d) return -1;
            // Only the letters A to Z are refused. Digits, lower case and other bytes pass.
            for (char c : d->address) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "address kept in upper case: " + d->address);
            present += d->present;
        }
    } catch (const std::runtime_error& refused) {
        // A refused file must carry a nonempty reason. The world is not loaded, and the input ends
        // here.
        FUZZ_CHECK(std::strlen(refused.what()) > 0, "refused without a reason");
        return 0;
    }

    // Resetting first drops the devices and captured output left by the previous input before this
    // text is loaded.
    host::ResetWorld();
    host::ClearCapturedDebugOutput();
    host::LoadDevices(text);
    kestrane::DeviceManager manager{kestrane::DeviceManager::WithoutEndpoints{}};
    auto lock = manager.LockDevices();
    manager.EnumerateDevices();
    // For example, a file with three devices of which one is present may list 0 or 1, never 2.
    FUZZ_CHECK(manager.EnumeratedDevices.size() <= present,
               std::to_string(manager.EnumeratedDevices.size()) + " listed of " + std::to_string(present) + " present");
    for (std::uint32_t i = 0; i < manager.EnumeratedDevices.size(); ++i) manager.ConnectDevice(i);
    // listed holds the listed pointers for the membership check. In connected, a false from
    // insert().second means the same device object appears twice.
    std::set<const kestrane::BleDevice*> listed(manager.EnumeratedDevices.begin(), manager.EnumeratedDevices.end());
    std::set<const kestrane::BleDevice*> connected;
    for (const kestrane::BleDevice* r : manager.ConnectedDevices) {
        FUZZ_CHECK(listed.count(r), "a connected device was never listed");
        FUZZ_CHECK(connected.insert(r).second, "a device connected twice");
        CheckRole(r->KestraneGattService, ServiceValue, 0x0002, "the input service");
        CheckRole(r->ControlService, ServiceValue, 0x0004, "the control service");
        CheckRole(r->OtaService, ServiceValue, 0x0001, "the update service");
        CheckRole(r->BatteryService, ServiceValue, 0x180F, "the battery service");
        // At least one of the four service records must be nonzero.
        FUZZ_CHECK(!Empty(&r->KestraneGattService, sizeof r->KestraneGattService) ||
                       !Empty(&r->ControlService, sizeof r->ControlService) ||
                       !Empty(&r->OtaService, sizeof r->OtaService) || !Empty(&r->BatteryService, sizeof r->BatteryService),
                   "a device connected without a service the service knows");
        CheckRole(r->Pose6DChar, CharacteristicValue, 0x0205, "pose6D");
        CheckRole(r->Point2DChar, CharacteristicValue, 0x0206, "point2d");
        CheckRole(r->ButtonChar, CharacteristicValue, 0x0207, "button");
        CheckRole(r->GestureChar, CharacteristicValue, 0x0208, "gesture");
        CheckRole(r->NControlChar, CharacteristicValue, 0x0402, "the control characteristic");
        CheckRole(r->OtaControlChar, CharacteristicValue, 0x0102, "update control");
        CheckRole(r->OtaDataChar, CharacteristicValue, 0x0103, "update data");
        CheckRole(r->OtaInfoChar, CharacteristicValue, 0x0107, "update information");
        CheckRole(r->OtaStatusChar, CharacteristicValue, 0x0109, "update status");
        CheckRole(r->BatteryLevelChar, CharacteristicValue, 0x2A19, "battery level");
    }
    return 0;
}
