// Simulated devices notify, answer reads and keep writes as real ones do.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include "device_files.h"
#include "host_fixture.h"
#include "platform/host/ble/device_simulator.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/gatt.h"
#include "platform/messages.h"
#include "platform/owned.h"
#include "platform/text.h"

namespace kestrane {
namespace {

using testing::DeviceFile;
using testing::HostTest;
using testing::StandardDevice;

// Collect fills each vector at the same index, so values[i], threads[i], handles[i] and
// contexts[i] describe the same callback.
struct Received {
    std::mutex lock;
    std::vector<std::vector<unsigned char>> values;
    std::vector<std::thread::id> threads;
    std::vector<USHORT> handles;
    std::vector<PVOID> contexts;
};

// The registration context is a Received**, and Collect follows it to find the store. `contexts`
// keeps the pointer exactly as it was passed, not the Received it points to.
void Collect(BTH_LE_GATT_EVENT_TYPE, PVOID out, PVOID context) {
    auto* event = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT*>(out);
    auto* received = *static_cast<Received**>(context);
    std::lock_guard<std::mutex> guard(received->lock);
    auto* v = event->CharacteristicValue;
    received->values.emplace_back(v->Data, v->Data + v->DataSize);
    received->threads.push_back(std::this_thread::get_id());
    received->handles.push_back(event->ChangedAttributeHandle);
    received->contexts.push_back(context);
}

// A link delay of 1 ms keeps deliveries asynchronous but quick. Device A starts with battery 87,
// and B keeps the standard defaults.
class HostGatt : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        host::SetLinkDelay(std::chrono::milliseconds(1));
        UseDevices(DeviceFile({StandardDevice("A", "c0ffee00a1b2", "\"battery\":87"), StandardDevice("B", "c0ffee00a1b3")}));
    }

    // Opens service 0x0002 of a device and finds one of its characteristics.
    struct Opened {
        platform::UniqueHandle service;
        BTH_LE_GATT_CHARACTERISTIC characteristic{};
        BTH_LE_GATT_DESCRIPTOR cccd{};
    };
    // This builds the service path from the address and position. It keeps the characteristic
    // whose LongUuid.Data1 equals `value`; if several match the last wins, and if none match it
    // stays zeroed. The first descriptor is taken as the CCCD. EXPECT rather than ASSERT lets a
    // failed lookup carry on with zeroed records.
    Opened Open(const char* address, const char* position, USHORT value) {
        std::wstring path = L"\\\\?\\BTHLEDevice#{00000002-0000-1000-8000-a0e5e9000000}_Dev_VID&000000_PID&0000_REV&0000_" +
                            platform::Widen(address) + L"#8&1a2b3c4d&0&" + platform::Widen(position) +
                            L"#{00000002-0000-1000-8000-a0e5e9000000}";
        Opened o;
        o.service.reset(platform::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr));
        std::array<BTH_LE_GATT_SERVICE, 1> services{};
        USHORT n = 0;
        EXPECT_EQ(platform::BluetoothGATTGetServices(o.service.get(), 1, services.data(), &n, 0), S_OK);
        std::array<BTH_LE_GATT_CHARACTERISTIC, 9> chars{};
        EXPECT_EQ(platform::BluetoothGATTGetCharacteristics(o.service.get(), &services[0], 9, chars.data(), &n, 0), S_OK);
        for (USHORT i = 0; i < n; ++i)
            if (chars[i].CharacteristicUuid.Value.LongUuid.Data1 == value) o.characteristic = chars[i];
        std::array<BTH_LE_GATT_DESCRIPTOR, 10> descriptors{};
        EXPECT_EQ(platform::BluetoothGATTGetDescriptors(o.service.get(), &o.characteristic, 10, descriptors.data(), &n, 0), S_OK);
        o.cccd = descriptors[0];
        return o;
    }

    // This writes the subscription flag through the CCCD. The devices send a value only while it
    // is set, and the streaming tests rely on this to start and stop.
    void SetNotifications(Opened& o, bool on) {
        BTH_LE_GATT_DESCRIPTOR_VALUE v{};
        v.DescriptorType = ClientCharacteristicConfiguration;
        v.ClientCharacteristicConfiguration.IsSubscribeToNotification = on;
        ASSERT_EQ(platform::BluetoothGATTSetDescriptorValue(o.service.get(), &o.cccd, &v, 0), S_OK);
    }

    // `sink` becomes the callback context as given, so both the pointer it points to and its
    // Received must outlive the registration.
    BLUETOOTH_GATT_EVENT_HANDLE Register(Opened& o, Received** sink) {
        BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION reg{};
        reg.NumCharacteristics = 1;
        reg.Characteristics[0] = o.characteristic;
        BLUETOOTH_GATT_EVENT_HANDLE h = nullptr;
        EXPECT_EQ(platform::BluetoothGATTRegisterEvent(o.service.get(), CharacteristicValueChangedEvent, &reg, Collect, sink, &h, 0), S_OK);
        return h;
    }
};

// Both registrations are made before notifications are turned on, and the handle they were made on
// is then closed. Sending while the CCCD is off returns false and queues nothing. After a fresh
// handle turns it on, each of the 50 values reaches both stores in order, on a thread other than
// the test's.
TEST_F(HostGatt, ADeviceNotifiesEveryRegistrationInOrderOnItsOwnThreadOnlyWhileNotificationsAreOn) {
    Opened pose = Open("c0ffee00a1b2", "0001", 0x0205);
    Received first, second;
    Received* firstSink = &first;
    Received* secondSink = &second;
    Register(pose, &firstSink);
    Register(pose, &secondSink);
    pose.service.reset();  // registrations outlive the handle they were made on

    EXPECT_FALSE(host::NotifyFromDevice("A", 0x0205, {1}));
    Opened again = Open("c0ffee00a1b2", "0001", 0x0205);
    SetNotifications(again, true);
    EXPECT_TRUE(host::DeviceNotifying("A", 0x0205));
    for (unsigned char i = 0; i < 50; ++i) EXPECT_TRUE(host::NotifyFromDevice("A", 0x0205, {i, 0xEE}));
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    for (Received* r : {&first, &second}) {
        ASSERT_EQ(r->values.size(), 50u);
        for (unsigned char i = 0; i < 50; ++i) EXPECT_EQ(r->values[i], (std::vector<unsigned char>{i, 0xEE}));
        EXPECT_NE(r->threads[0], std::this_thread::get_id());
        // The handle reported is the characteristic's value handle, taken from the second open.
        // This shows the event does not depend on which open registered it.
        EXPECT_EQ(r->handles[0], again.characteristic.CharacteristicValueHandle);
    }
    SetNotifications(again, false);
    EXPECT_FALSE(host::NotifyFromDevice("A", 0x0205, {9}));
    EXPECT_FALSE(host::NotifyFromDevice("A", 0x0206, {9}));  // never turned on
}

// A 50 ms link delay keeps the notification in flight while the registration is cancelled. After
// the devices go idle the store must still be empty. A second unregister of the same handle gives
// ERROR_INVALID_HANDLE.
TEST_F(HostGatt, NoCallbackArrivesOnceTheRegistrationIsCancelled) {
    Opened pose = Open("c0ffee00a1b2", "0001", 0x0205);
    SetNotifications(pose, true);
    Received r;
    Received* sink = &r;
    BLUETOOTH_GATT_EVENT_HANDLE h = Register(pose, &sink);
    host::SetLinkDelay(std::chrono::milliseconds(50));
    EXPECT_TRUE(host::NotifyFromDevice("A", 0x0205, {1}));
    EXPECT_EQ(platform::BluetoothGATTUnregisterEvent(h, 0), S_OK);
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    EXPECT_TRUE(r.values.empty());
    EXPECT_EQ(platform::BluetoothGATTUnregisterEvent(h, 0), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
}

// Both registrations share one store, so the two entries in `threads` can be compared. Different
// thread ids show that each device delivers on a thread of its own.
TEST_F(HostGatt, DevicesDeliverOnThreadsOfTheirOwn) {
    Opened a = Open("c0ffee00a1b2", "0001", 0x0205);
    Opened b = Open("c0ffee00a1b3", "0001", 0x0205);
    SetNotifications(a, true);
    SetNotifications(b, true);
    Received r;
    Received* sink = &r;
    Register(a, &sink);
    Register(b, &sink);
    EXPECT_TRUE(host::NotifyFromDevice("A", 0x0205, {0xA}));
    EXPECT_TRUE(host::NotifyFromDevice("B", 0x0205, {0xB}));
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    ASSERT_EQ(r.threads.size(), 2u);
    EXPECT_NE(r.threads[0], r.threads[1]);
}

// The fourth service's first characteristic is the one the test treats as battery. A capacity of 4
// is refused with ERROR_MORE_DATA and required set to 5 for its one-byte value. Reads follow later
// SetDeviceValue changes.
TEST_F(HostGatt, ReadsAnswerFromTheDevicesValuesAndWritesAreKept) {
    platform::UniqueHandle device(platform::CreateFileW(
        L"\\\\?\\bthle#dev_c0ffee00a1b2#7&1a2b3c4d&0&c0ffee00a1b2#{781aee18-7733-4ce4-add0-91f41c67b592}",
        GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::array<BTH_LE_GATT_SERVICE, 10> services{};
    USHORT n = 0;
    ASSERT_EQ(platform::BluetoothGATTGetServices(device.get(), 10, services.data(), &n, 0), S_OK);
    std::array<BTH_LE_GATT_CHARACTERISTIC, 9> chars{};
    ASSERT_EQ(platform::BluetoothGATTGetCharacteristics(device.get(), &services[3], 9, chars.data(), &n, 0), S_OK);
    BTH_LE_GATT_CHARACTERISTIC battery = chars[0];

    std::array<unsigned char, 40> buffer{};
    auto* value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer.data());
    USHORT required = 0;
    EXPECT_EQ(platform::BluetoothGATTGetCharacteristicValue(device.get(), &battery, 4, value, &required, 0),
              HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    EXPECT_EQ(required, 5);
    ASSERT_EQ(platform::BluetoothGATTGetCharacteristicValue(device.get(), &battery, 40, value, nullptr, 0), S_OK);
    EXPECT_EQ(value->DataSize, 1u);
    EXPECT_EQ(value->Data[0], 87);
    ASSERT_TRUE(host::SetDeviceValue("c0ffee00a1b2", 0x2A19, {0x12}));
    ASSERT_EQ(platform::BluetoothGATTGetCharacteristicValue(device.get(), &battery, 40, value, nullptr, 0), S_OK);
    EXPECT_EQ(value->Data[0], 0x12);

    // The battery level is not writable; the control characteristic is.
    value->DataSize = 2;
    value->Data[0] = 0xFF;
    value->Data[1] = 0x00;
    // The characteristic that cannot be written gives ERROR_ACCESS_DENIED and keeps no record. The
    // first characteristic of the second service accepts the write. DeviceWrites keeps writes per
    // device and characteristic, and returns nullopt, not an empty list, for an unknown device.
    EXPECT_EQ(platform::BluetoothGATTSetCharacteristicValue(device.get(), &battery, value, 0, 0),
              HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    ASSERT_EQ(platform::BluetoothGATTGetCharacteristics(device.get(), &services[1], 9, chars.data(), &n, 0), S_OK);
    EXPECT_EQ(platform::BluetoothGATTSetCharacteristicValue(device.get(), &chars[0], value, 0, 0), S_OK);
    EXPECT_EQ(host::DeviceWrites("A", 0x0402), (std::vector<std::vector<BYTE>>{{0xFF, 0x00}}));
    EXPECT_EQ(host::DeviceWrites("A", 0x2A19), std::vector<std::vector<BYTE>>{});
    EXPECT_EQ(host::DeviceWrites("nobody", 0x0402), std::nullopt);
}

// A stream of 200 per second produces nothing in the first 50 ms, even with a registration in
// place, because the CCCD is still off. Once it is on, the test polls for up to 5 s for at least
// 10 values. Each streamed value is 12 bytes.
TEST_F(HostGatt, StreamingDevicesSendDemoValuesWhileNotificationsAreOn) {
    UseDevices(DeviceFile({StandardDevice("S", "c0ffee00a1b2", R"("streams":{"pose6d":200})")}));
    Opened pose = Open("c0ffee00a1b2", "0001", 0x0205);
    Received r;
    Received* sink = &r;
    BLUETOOTH_GATT_EVENT_HANDLE h = Register(pose, &sink);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> guard(r.lock);
        EXPECT_TRUE(r.values.empty());
    }
    SetNotifications(pose, true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(r.lock);
            if (r.values.size() >= 10 || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(platform::BluetoothGATTUnregisterEvent(h, 0), S_OK);  // before `r` goes
    std::lock_guard<std::mutex> guard(r.lock);
    ASSERT_GE(r.values.size(), 10u);
    for (const auto& v : r.values) EXPECT_EQ(v.size(), 12u);
}

// The link holds a bounded number of values in flight: one sent while every
// slot is taken is lost, and `list` shows how many a device lost.
TEST_F(HostGatt, AValueSentWhileTheLinkIsFullIsLostAndCounted) {
    UseDevices(DeviceFile({StandardDevice("A", "c0ffee00a1b2", R"("linkDelayMs":60000)"),
                           StandardDevice("B", "c0ffee00a1b3")}));
    Opened pose = Open("c0ffee00a1b2", "0001", 0x0205);
    SetNotifications(pose, true);
    for (std::size_t i = 0; i < host::DeviceLink::Capacity + 7; ++i)
        ASSERT_TRUE(host::NotifyFromDevice("A", 0x0205, {1, 2}));
    EXPECT_EQ(host::RunDeviceCommand({"list"}).out, "c0ffee00a1b2 A present dropped 7\nc0ffee00a1b3 B present\n");
}

// A stream faster than its link carries waits for room instead of losing
// values: the receiver, slower than the stream, gets consecutive samples and
// the link counts nothing lost.
void CollectSlowly(BTH_LE_GATT_EVENT_TYPE type, PVOID out, PVOID context) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    Collect(type, out, context);
}

// The stream runs at 200000 per second with no link delay and "stamped" on, while CollectSlowly
// adds 100 µs per callback. After 800 ms, bytes 8 to 11 of every value, read low byte first, must
// equal its index. For example, value 3 carries 03 00 00 00, so any lost or reordered sample
// fails.
TEST_F(HostGatt, AStreamFasterThanItsLinkWaitsForRoomAndLosesNothing) {
    UseDevices(DeviceFile({StandardDevice("S", "c0ffee00a1b2", R"("linkDelayMs":0,"streams":{"pose6d":200000,"stamped":true})")}));
    Opened pose = Open("c0ffee00a1b2", "0001", 0x0205);
    Received r;
    Received* sink = &r;
    BLUETOOTH_GATT_EVENT_HANDLE h = nullptr;
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION reg{};
    reg.NumCharacteristics = 1;
    reg.Characteristics[0] = pose.characteristic;
    ASSERT_EQ(platform::BluetoothGATTRegisterEvent(pose.service.get(), CharacteristicValueChangedEvent, &reg,
                                                   CollectSlowly, &sink, &h, 0),
              S_OK);
    SetNotifications(pose, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    SetNotifications(pose, false);
    EXPECT_EQ(platform::BluetoothGATTUnregisterEvent(h, 0), S_OK);  // before `r` goes
    EXPECT_EQ(host::RunDeviceCommand({"list"}).out, "c0ffee00a1b2 S present\n");
    std::lock_guard<std::mutex> guard(r.lock);
    ASSERT_GT(r.values.size(), 100u);
    auto number = [](const std::vector<unsigned char>& v) {
        return std::uint32_t(v[8]) | std::uint32_t(v[9]) << 8 | std::uint32_t(v[10]) << 16 | std::uint32_t(v[11]) << 24;
    };
    for (std::size_t i = 0; i < r.values.size(); ++i) {
        ASSERT_EQ(r.values[i].size(), 12u);
        ASSERT_EQ(number(r.values[i]), i) << "value " << i << " of " << r.values.size();
    }
}

// A device that streams for long keeps reusing the front of its link's
// store: the memory it touches stays what is in flight, not what was sent.
TEST_F(HostGatt, AStreamingDeviceKeepsReusingTheFrontOfItsLinksStore) {
    // Running at 50000 per second with a 1 ms link delay, the device is looked up under the
    // world's lock and held by shared_ptr. That keeps it readable after the stream stops.
    UseDevices(DeviceFile({StandardDevice("S", "c0ffee00a1b2", R"("linkDelayMs":1,"streams":{"pose6d":50000})")}));
    Opened pose = Open("c0ffee00a1b2", "0001", 0x0205);
    Received r;
    Received* sink = &r;
    BLUETOOTH_GATT_EVENT_HANDLE h = Register(pose, &sink);
    SetNotifications(pose, true);
    std::shared_ptr<host::VirtualDevice> device;
    {
        std::lock_guard<std::mutex> guard(host::World().lock);
        device = host::FindDevice(host::World(), "S");
    }
    ASSERT_TRUE(device);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(r.lock);
            if (r.values.size() >= 20000 || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SetNotifications(pose, false);
    EXPECT_EQ(platform::BluetoothGATTUnregisterEvent(h, 0), S_OK);  // before `r` goes
    std::lock_guard<std::mutex> guard(r.lock);
    ASSERT_GE(r.values.size(), 20000u) << "the stream did not run";
    // 20,000 values of 12 bytes went through; what the store was touched for
    // is about what a millisecond's values and the first reuse need.
    EXPECT_LE(device->link->BytesReached(), 80u * 1024) << r.values.size() << " values";
}

// The device file sets each device's link delay; a device without one has
// the default.
TEST_F(HostGatt, EachDeviceAnswersAfterItsOwnLinkDelay) {
    // A link delay of 0 is set before the file is loaded, so B, which has no linkDelayMs, is
    // expected to deliver well before A's 600 ms.
    host::SetLinkDelay(std::chrono::milliseconds(0));
    UseDevices(DeviceFile({StandardDevice("A", "c0ffee00a1b2", R"("linkDelayMs":600)"),
                           StandardDevice("B", "c0ffee00a1b3")}));
    Opened slow = Open("c0ffee00a1b2", "0001", 0x0205);
    Opened fast = Open("c0ffee00a1b3", "0001", 0x0205);
    Received slowGot, fastGot;
    Received* slowSink = &slowGot;
    Received* fastSink = &fastGot;
    Register(slow, &slowSink);
    Register(fast, &fastSink);
    SetNotifications(slow, true);
    SetNotifications(fast, true);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(host::NotifyFromDevice("A", 0x0205, {1}));
    ASSERT_TRUE(host::NotifyFromDevice("B", 0x0205, {2}));
    for (auto deadline = sent + std::chrono::seconds(5); std::chrono::steady_clock::now() < deadline;) {
        {
            std::lock_guard<std::mutex> guard(fastGot.lock);
            if (!fastGot.values.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> guard(slowGot.lock);
        // The emptiness check applies only if the 600 ms have not yet passed. A slow machine that
        // reaches this point late cannot then fail the test.
        if (std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(600))
            EXPECT_TRUE(slowGot.values.empty()) << "arrived before its link delay";
    }
    // WaitUntilDevicesIdle must wait out A's delay, so the time elapsed since sending reaches at
    // least 600 ms and A's single value has arrived.
    ASSERT_TRUE(host::WaitUntilDevicesIdle());
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(600));
    std::lock_guard<std::mutex> guard(slowGot.lock);
    EXPECT_EQ(slowGot.values, (std::vector<std::vector<unsigned char>>{{1}}));
}

TEST_F(HostGatt, ADeviceFileWithANegativeLinkDelayIsRefused) {
    // Only the parse is tested here, so no devices are loaded and no world is changed.
    EXPECT_THROW(host::ParseDeviceFile(DeviceFile({StandardDevice("A", "c0ffee00a1b2", R"("linkDelayMs":-1)")})),
                 std::runtime_error);
}

// A stream at a rate no link can carry costs next to nothing while nobody
// has its notifications on.
TEST_F(HostGatt, AFastStreamWithNotificationsOffLeavesTheProcessorIdle) {
    // This stream runs at 1000000 per second with nobody subscribed. After 50 ms to settle,
    // std::clock measures the processor time this process uses over a 400 ms sleep, and it must
    // stay under 0.1 s.
    UseDevices(DeviceFile({StandardDevice("S", "c0ffee00a1b2", R"("streams":{"pose6d":1000000})")}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::clock_t before = std::clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    double busy = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
    EXPECT_LT(busy, 0.1) << "processor seconds used in 0.4 s";
}

TEST(SystemMessages, KnownCodesHaveTheirTextAndOthersNone) {
    wchar_t buffer[256];
    // The system code is wrapped as an HRESULT before lookup. The returned count covers the text
    // with its trailing "\r\n" and no terminator, so std::wstring(buffer, n) rebuilds it exactly.
    DWORD n = platform::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)),
                                       LANG_USER_DEFAULT, buffer, 256, nullptr);
    EXPECT_EQ(std::wstring(buffer, n), L"The device is not connected.\r\n");
    // A code with no text returns 0. Code 5, given room for only five characters, must also return
    // 0 rather than partial text.
    EXPECT_EQ(platform::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x80040201u, LANG_USER_DEFAULT, buffer, 256, nullptr), 0u);
    EXPECT_EQ(platform::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, LANG_USER_DEFAULT, buffer, 5, nullptr), 0u);
}

}  // namespace
}  // namespace kestrane
