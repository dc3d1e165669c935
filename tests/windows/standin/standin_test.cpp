// kestrane-standin-test.exe ADDRESS BATTERY: holds the test-only
// bluetoothapis.dll to the published API reference, call by call, on one
// simulated device of the standard layout whose battery reads BATTERY. The
// expectations are the reference's rules, written here independently of
// the stand-in, so it cannot drift into agreeing with the service instead.
// One line a check ("  ok: ..." or "  FAILED: ..."); exit status 1 if any
// failed.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/gatt.h"

namespace {

// Counted by Check; it sets the exit status and stops the run early when the interfaces do not
// open.
int failures = 0;

// got and wanted are printed only on failure; plain boolean checks leave them at S_OK, so their
// failure lines show 0x00000000 twice.
void Check(bool ok, const char* what, HRESULT got = S_OK, HRESULT wanted = S_OK) {
    if (ok) {
        std::printf("  ok: stand-in: %s\n", what);
    } else {
        std::printf("  FAILED: stand-in: %s (got 0x%08lx, wanted 0x%08lx)\n", what, static_cast<unsigned long>(got),
                    static_cast<unsigned long>(wanted));
        ++failures;
    }
    // Each line is flushed at once, so lines already printed are not left in the buffer if the run
    // stops abruptly later.
    std::fflush(stdout);
}

void Expect(HRESULT got, HRESULT wanted, const char* what) { Check(got == wanted, what, got, wanted); }

// Expected results are compared as HRESULTs, so each Win32 error code is wrapped with
// HRESULT_FROM_WIN32 once here.
const HRESULT MoreData = HRESULT_FROM_WIN32(ERROR_MORE_DATA);
const HRESULT InvalidParameter = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
const HRESULT UserBuffer = HRESULT_FROM_WIN32(ERROR_INVALID_USER_BUFFER);
const HRESULT AccessDenied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
const HRESULT InvalidHandle = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);

// Builds a service interface path from the UUID, the address and the position as four hex digits:
// position 4 becomes 0004. The UUID appears twice, in the leading braces and in the trailing
// interface class.
std::wstring ServicePath(const std::wstring& address, const wchar_t* uuid, int position) {
    wchar_t path[300];
    std::swprintf(path, 300, L"\\\\?\\BTHLEDevice#{%ls}_Dev_VID&000000_PID&0000_REV&0000_%ls#8&1a2b3c4d&0&%04x#{%ls}", uuid,
                  address.c_str(), position, uuid);
    return path;
}

HANDLE Open(const std::wstring& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    // A failed open is reported with the Win32 error, and the invalid handle is still returned for
    // the combined check in wmain.
    if (h == INVALID_HANDLE_VALUE) std::printf("stand-in: %ls does not open (%lu)\n", path.c_str(), ::GetLastError());
    return h;
}

// What a callback saw.
struct Seen {
    // Auto-reset event, so one wait consumes one SetEvent; later callbacks are counted through
    // calls instead.
    HANDLE arrived = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    volatile LONG calls = 0;
    DWORD thread = 0;
    USHORT changed = 0;
    // Collects the data bytes of every event in arrival order, so two one-byte answers become
    // {0x00, 0x01}.
    std::vector<UCHAR> values;
    BLUETOOTH_GATT_EVENT_HANDLE own = nullptr;  // unregistered from inside the callback when set
    // Stays E_FAIL unless the callback attempted the unregistration.
    HRESULT ownResult = E_FAIL;
};

// Records everything the event carries before signalling, so the fields are already written when
// arrived is set.
void CALLBACK Record(BTH_LE_GATT_EVENT_TYPE, PVOID out, PVOID context) {
    auto* seen = static_cast<Seen*>(context);
    auto* event = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT*>(out);
    seen->thread = ::GetCurrentThreadId();
    seen->changed = event->ChangedAttributeHandle;
    for (ULONG i = 0; i < event->CharacteristicValue->DataSize; ++i) seen->values.push_back(event->CharacteristicValue->Data[i]);
    // Unregisters from inside the callback, before counting, to check that this neither hangs nor
    // lets later events through.
    if (seen->own) seen->ownResult = BluetoothGATTUnregisterEvent(seen->own, BLUETOOTH_GATT_FLAG_NONE);
    ::InterlockedIncrement(&seen->calls);
    ::SetEvent(seen->arrived);
}

}  // namespace

// Runs the checks in a fixed order, because later steps reuse the handles, characteristics and
// descriptors found by earlier ones.
int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kestrane-standin-test ADDRESS BATTERY\n");
        return 2;
    }
    std::wstring address = argv[1];
    // The expected level is parsed as decimal and narrowed to one byte, so values above 255 wrap:
    // 300 becomes 44.
    UCHAR battery = static_cast<UCHAR>(std::wcstoul(argv[2], nullptr, 10));
    HANDLE device = Open(L"\\\\?\\bthle#dev_" + address + L"#7&1a2b3c4d&0&" + address + L"#{781aee18-7733-4ce4-add0-91f41c67b592}");
    // Positions are one-based: the input service at 1 is services[0] below, and the battery
    // service at 4 is services[3].
    HANDLE input = Open(ServicePath(address, L"00000002-0000-1000-8000-a0e5e9000000", 1));
    HANDLE ota = Open(ServicePath(address, L"00000001-0000-1000-8000-a0e5e9000000", 3));
    HANDLE batteryService = Open(ServicePath(address, L"0000180f-0000-1000-8000-00805f9b34fb", 4));
    Check(device != INVALID_HANDLE_VALUE && input != INVALID_HANDLE_VALUE && ota != INVALID_HANDLE_VALUE &&
              batteryService != INVALID_HANDLE_VALUE,
          "the device's interfaces open through the prefix's links");
    // Every later step needs all four handles, so the run stops here.
    if (failures) return 1;

    // Services: the two-call size protocol and the buffer rules.
    BTH_LE_GATT_SERVICE services[8] = {};
    USHORT count = 0;
    // A null buffer with count 0 asks only for the size; the call fails with ERROR_MORE_DATA and
    // still writes the needed count.
    Expect(BluetoothGATTGetServices(device, 0, nullptr, &count, 0), MoreData, "a services size query answers ERROR_MORE_DATA");
    Check(count == 4, "the size query reports the four services");
    Expect(BluetoothGATTGetServices(device, 0, nullptr, nullptr, 0), InvalidParameter, "services without a count pointer");
    Expect(BluetoothGATTGetServices(device, 4, nullptr, &count, 0), InvalidParameter, "services: a count but no buffer");
    Expect(BluetoothGATTGetServices(device, 0, services, &count, 0), InvalidParameter, "services: a buffer of count 0");
    // Room for two of four services is a buffer error, not the size answer that a null buffer
    // gets.
    Expect(BluetoothGATTGetServices(device, 2, services, &count, 0), UserBuffer, "services: too small a buffer");
    Expect(BluetoothGATTGetServices(device, 4, services, &count, 1), InvalidParameter, "services: an unknown flag");
    Expect(BluetoothGATTGetServices(INVALID_HANDLE_VALUE, 4, services, &count, 0), InvalidHandle, "services of no device");
    Expect(BluetoothGATTGetServices(device, 8, services, &count, 0), S_OK, "services with room for all");
    // Reduces both UUID forms to 16 bits; a long UUID gives the low 16 bits of Data1, so
    // 0000180f-0000-1000-8000-00805f9b34fb reads as 0x180F.
    auto shortValue = [](const BTH_LE_UUID& u) {
        return u.IsShortUuid ? u.Value.ShortUuid : static_cast<USHORT>(u.Value.LongUuid.Data1 & 0xFFFF);
    };
    Check(count == 4 && shortValue(services[0].ServiceUuid) == 0x0002 && shortValue(services[3].ServiceUuid) == 0x180F,
          "the services come in the device's order");

    // Characteristics: a device handle needs its service; a service handle's own.
    BTH_LE_GATT_CHARACTERISTIC chars[8] = {};
    Expect(BluetoothGATTGetCharacteristics(device, nullptr, 0, nullptr, &count, 0), InvalidParameter,
           "characteristics of a device handle without a service");
    // A device handle needs the service passed in; services[0] is the input service, so this sizes
    // that service's list.
    Expect(BluetoothGATTGetCharacteristics(device, &services[0], 0, nullptr, &count, 0), MoreData,
           "a characteristics size query on a device handle");
    Check(count == 4, "the input service has four characteristics");
    Expect(BluetoothGATTGetCharacteristics(input, nullptr, 8, chars, &count, 0), S_OK,
           "characteristics of a service handle, its service implied");
    Check(count == 4 && chars[0].CharacteristicUuid.Value.ShortUuid == 0x0205 && chars[0].IsNotifiable,
          "the first is pose6D, notifiable");
    // A service handle reaches only its own service, so naming services[1] is refused rather than
    // ignored.
    Expect(BluetoothGATTGetCharacteristics(input, &services[1], 8, chars, &count, 0), AccessDenied,
           "characteristics of another service through a service handle");
    // Copied out because chars is reused for the update service's characteristics.
    BTH_LE_GATT_CHARACTERISTIC pose = chars[0];

    // Descriptors.
    BTH_LE_GATT_DESCRIPTOR descriptors[4] = {};
    Expect(BluetoothGATTGetDescriptors(input, nullptr, 4, descriptors, &count, 0), InvalidParameter,
           "descriptors without a characteristic");
    Expect(BluetoothGATTGetDescriptors(input, &pose, 0, nullptr, &count, 0), MoreData, "a descriptors size query");
    Expect(BluetoothGATTGetDescriptors(input, &pose, 4, descriptors, &count, 0), S_OK, "pose6D's descriptors");
    Check(count == 1 && descriptors[0].DescriptorType == ClientCharacteristicConfiguration,
          "pose6D has its configuration descriptor");
    // pose belongs to the input service, so the update service's handle is refused.
    Expect(BluetoothGATTGetDescriptors(ota, &pose, 4, descriptors, &count, 0), AccessDenied,
           "descriptors of another service's characteristic");

    // The OTA control characteristic: notifications on, a registration, and
    // a start command of an empty image, which the device answers twice.
    Expect(BluetoothGATTGetCharacteristics(ota, nullptr, 8, chars, &count, 0), S_OK, "the update service's characteristics");
    // The update service's first characteristic is taken as its control point.
    BTH_LE_GATT_CHARACTERISTIC control = chars[0];
    // descriptors[0] is taken as the control's configuration descriptor for the writes that
    // follow.
    Expect(BluetoothGATTGetDescriptors(ota, &control, 4, descriptors, &count, 0), S_OK, "the control's descriptors");
    BTH_LE_GATT_DESCRIPTOR_VALUE on{};
    on.DescriptorType = ClientCharacteristicConfiguration;
    on.ClientCharacteristicConfiguration.IsSubscribeToNotification = TRUE;
    Expect(BluetoothGATTSetDescriptorValue(ota, nullptr, &on, 0), InvalidParameter, "a descriptor write without a descriptor");
    Expect(BluetoothGATTSetDescriptorValue(ota, &descriptors[0], nullptr, 0), InvalidParameter, "a descriptor write without a value");
    // 0x04 is the force-read-from-device flag, which a write must reject.
    Expect(BluetoothGATTSetDescriptorValue(ota, &descriptors[0], &on, 0x04), InvalidParameter,
           "a descriptor write with a read flag");
    Expect(BluetoothGATTSetDescriptorValue(ota, &descriptors[0], &on, 0), S_OK, "notifications on");

    BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION registration{};
    registration.NumCharacteristics = 1;
    registration.Characteristics[0] = control;
    Seen seen;
    BLUETOOTH_GATT_EVENT_HANDLE handle = nullptr;
    Expect(BluetoothGATTRegisterEvent(ota, static_cast<BTH_LE_GATT_EVENT_TYPE>(1), &registration, Record, &seen, &handle, 0),
           InvalidParameter, "a registration for another event type");
    // Zeroed, so NumCharacteristics is 0.
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION none{};
    Expect(BluetoothGATTRegisterEvent(ota, CharacteristicValueChangedEvent, &none, Record, &seen, &handle, 0), InvalidParameter,
           "a registration for no characteristic");
    Expect(BluetoothGATTRegisterEvent(ota, CharacteristicValueChangedEvent, &registration, nullptr, &seen, &handle, 0),
           InvalidParameter, "a registration without a callback");
    Expect(BluetoothGATTRegisterEvent(ota, CharacteristicValueChangedEvent, &registration, Record, &seen, nullptr, 0),
           InvalidParameter, "a registration with nowhere to put its handle");
    Expect(BluetoothGATTRegisterEvent(ota, CharacteristicValueChangedEvent, &registration, Record, &seen, &handle, 1),
           InvalidParameter, "a registration with a flag");
    // Only this registration succeeds; handle keeps its value for the unregistration checks below.
    Expect(BluetoothGATTRegisterEvent(ota, CharacteristicValueChangedEvent, &registration, Record, &seen, &handle, 0), S_OK,
           "a value-changed registration");

    // Room for the header plus eight data bytes, all zeroed, so the six-byte command is 0x10
    // followed by five zero bytes.
    UCHAR startBytes[sizeof(BTH_LE_GATT_CHARACTERISTIC_VALUE) + 8] = {};
    auto* start = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(startBytes);
    start->DataSize = 6;
    start->Data[0] = 0x10;  // start, image 0, 0 bytes
    Expect(BluetoothGATTSetCharacteristicValue(ota, nullptr, start, 0, 0), InvalidParameter, "a write without a characteristic");
    Expect(BluetoothGATTSetCharacteristicValue(ota, &control, nullptr, 0, 0), InvalidParameter, "a write without a value");
    Expect(BluetoothGATTSetCharacteristicValue(ota, &control, start, 0, 0x04), InvalidParameter, "a write with a read flag");
    Expect(BluetoothGATTSetCharacteristicValue(ota, &control, start, 0, 0), S_OK, "the start command is written");
    // The first event sets arrived; the second is awaited by polling calls up to 20 times at 50
    // ms, one second in all.
    bool both = ::WaitForSingleObject(seen.arrived, 5000) == WAIT_OBJECT_0;
    for (int i = 0; i < 20 && seen.calls < 2; ++i) ::Sleep(50);
    Check(both && seen.calls == 2 && seen.values == std::vector<UCHAR>{0x00, 0x01},
          "the device's two answers reach the callback, in order");
    Check(seen.thread != 0 && seen.thread != ::GetCurrentThreadId(), "callbacks run on a thread of the stand-in");
    Check(seen.changed == control.CharacteristicValueHandle, "the event names the characteristic's value handle");

    Expect(BluetoothGATTUnregisterEvent(handle, 1), InvalidParameter, "an unregistration with a flag");
    Expect(BluetoothGATTUnregisterEvent(handle, 0), S_OK, "the registration is cancelled");
    // Snapshot of calls, compared after the repeated start command.
    LONG before = seen.calls;
    Expect(BluetoothGATTSetCharacteristicValue(ota, &control, start, 0, 0), S_OK, "the start command is written again");
    ::Sleep(500);
    // No event is expected, so nothing can signal the end; the check relies on the fixed 500 ms
    // wait above.
    Check(seen.calls == before, "no callback once unregistered");
    // Unregistering the same handle again is an error, which shows the first cancellation removed
    // it.
    Expect(BluetoothGATTUnregisterEvent(handle, 0), InvalidHandle, "a cancelled handle is unknown");

    // A callback may cancel its own registration without waiting for itself.
    Seen self;
    // The handle is written into self.own, which Record reads in order to unregister from inside
    // the callback.
    Expect(BluetoothGATTRegisterEvent(ota, CharacteristicValueChangedEvent, &registration, Record, &self, &self.own, 0), S_OK,
           "a registration that cancels itself");
    Expect(BluetoothGATTSetCharacteristicValue(ota, &control, start, 0, 0), S_OK, "the start command once more");
    Check(::WaitForSingleObject(self.arrived, 5000) == WAIT_OBJECT_0 && self.ownResult == S_OK,
          "a callback cancels its own registration");
    ::Sleep(300);
    // A count of 1 shows the device's second answer to this start was not delivered once the
    // callback had cancelled itself.
    Check(self.calls == 1, "and hears nothing after");

    // Reads: the size protocol and the buffer rules.
    Expect(BluetoothGATTGetCharacteristics(batteryService, nullptr, 8, chars, &count, 0), S_OK, "the battery characteristic");
    // The battery service's first characteristic is taken as the level.
    BTH_LE_GATT_CHARACTERISTIC level = chars[0];
    USHORT required = 0;
    UCHAR valueBytes[16] = {};
    auto* value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(valueBytes);
    Expect(BluetoothGATTGetCharacteristicValue(batteryService, nullptr, sizeof valueBytes, value, &required, 0),
           InvalidParameter, "a read without a characteristic");
    Expect(BluetoothGATTGetCharacteristicValue(batteryService, &level, 0, nullptr, nullptr, 0), InvalidParameter,
           "a read with neither buffer nor size");
    // 0x0C combines the from-device and from-cache flags, which exclude each other.
    Expect(BluetoothGATTGetCharacteristicValue(batteryService, &level, sizeof valueBytes, value, &required, 0x0C),
           InvalidParameter, "a read from the device and from the cache at once");
    Expect(BluetoothGATTGetCharacteristicValue(batteryService, &level, 0, nullptr, &required, 0), MoreData, "a read's size query");
    // The header up to Data is the four-byte DataSize, so one data byte needs 4 + 1 = 5 bytes, and
    // the 4-byte buffer below is one short.
    Check(required == offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + 1, "the size of a one-byte value");
    Expect(BluetoothGATTGetCharacteristicValue(batteryService, &level, 4, value, &required, 0), UserBuffer,
           "a read into too small a buffer");
    // 0x04 forces the read from the device, so the level comes from the simulated device rather
    // than from a cache.
    Expect(BluetoothGATTGetCharacteristicValue(batteryService, &level, sizeof valueBytes, value, &required, 0x04), S_OK,
           "a read from the device");
    Check(value->DataSize == 1 && value->Data[0] == battery, "the battery level is the device's");

    // Closes the four handles opened at the start; the registrations were cancelled earlier.
    for (HANDLE h : {device, input, ota, batteryService}) ::CloseHandle(h);
    std::printf("stand-in: %d failed\n", failures);
    // Exit 1 on any failure and 0 otherwise; 2 is used only for a usage error.
    return failures ? 1 : 0;
}
