// A streaming device's values reach their receivers without allocating: the
// cost of a value must not grow with the heap's.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "device_files.h"
#include "host_fixture.h"
#include "platform/files.h"
#include "platform/gatt.h"
#include "platform/owned.h"
#include "platform/text.h"

namespace {
// Counts every pass through the replacement operator new below, from any thread; relaxed order is
// enough because only totals sampled around sleeps are compared.
std::atomic<long> allocations{0};
}  // namespace

// Replaces the global operator new for the whole test binary, so each heap allocation bumps the
// counter; a zero-size request asks malloc for one byte so a distinct pointer comes back, and a
// failed malloc throws bad_alloc as operator new must.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both the plain and the sized delete release with free, pairing with the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kestrane {
namespace {

std::atomic<long> arrivals{0};

// Value-changed callback: it ignores its arguments and only counts each delivery.
void Count(BTH_LE_GATT_EVENT_TYPE, PVOID, PVOID) { arrivals.fetch_add(1); }

class StreamAllocation : public testing::HostTest {};

TEST_F(StreamAllocation, AStreamingDevicesValuesArriveWithoutAllocating) {
    host::SetLinkDelay(std::chrono::milliseconds(0));
    UseDevices(testing::DeviceFile(
        {testing::StandardDevice("S", "c0ffee00a1b2", R"("streams":{"pose6d":4000})")}));
    std::wstring path =
        L"\\\\?\\BTHLEDevice#{00000002-0000-1000-8000-a0e5e9000000}_Dev_VID&000000_PID&0000_REV&0000_c0ffee00a1b2"
        L"#8&1a2b3c4d&0&0001#{00000002-0000-1000-8000-a0e5e9000000}";
    platform::UniqueHandle service(
        platform::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr));
    std::array<BTH_LE_GATT_SERVICE, 1> services{};
    USHORT n = 0;
    ASSERT_EQ(platform::BluetoothGATTGetServices(service.get(), 1, services.data(), &n, 0), S_OK);
    std::array<BTH_LE_GATT_CHARACTERISTIC, 9> chars{};
    // Up to nine characteristics of the first service are read; `n`, reused from the services
    // call, now holds how many came back and bounds the loop.
    ASSERT_EQ(platform::BluetoothGATTGetCharacteristics(service.get(), &services[0], 9, chars.data(), &n, 0), S_OK);
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION reg{};
    for (USHORT i = 0; i < n; ++i) {
        auto value = chars[i].CharacteristicUuid.Value.LongUuid.Data1;
        // Only characteristics whose UUID Data1 is 0x0205 are taken: each joins the registration
        // and has its first descriptor written to turn notifications on.
        if (value != 0x0205) continue;
        reg.Characteristics[reg.NumCharacteristics++] = chars[i];
        std::array<BTH_LE_GATT_DESCRIPTOR, 4> descriptors{};
        USHORT d = 0;
        ASSERT_EQ(platform::BluetoothGATTGetDescriptors(service.get(), &chars[i], 4, descriptors.data(), &d, 0), S_OK);
        BTH_LE_GATT_DESCRIPTOR_VALUE on{};
        on.DescriptorType = ClientCharacteristicConfiguration;
        on.ClientCharacteristicConfiguration.IsSubscribeToNotification = TRUE;
        ASSERT_EQ(platform::BluetoothGATTSetDescriptorValue(service.get(), &descriptors[0], &on, 0), S_OK);
    }
    BLUETOOTH_GATT_EVENT_HANDLE h = nullptr;
    ASSERT_EQ(platform::BluetoothGATTRegisterEvent(service.get(), CharacteristicValueChangedEvent, &reg, Count, nullptr,
                                                   &h, 0),
              S_OK);
    // Let the link's slots and the delivery's buffers be made first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Both counters are sampled after the warm-up, so allocations made while the link and delivery
    // are set up fall outside the measured window.
    long arrivedBefore = arrivals.load(), allocatedBefore = allocations.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    long arrived = arrivals.load() - arrivedBefore, allocated = allocations.load() - allocatedBefore;
    // Unregistering before the ASSERT keeps a failed count from returning with the callback still
    // registered.
    EXPECT_EQ(platform::BluetoothGATTUnregisterEvent(h, 0), S_OK);
    ASSERT_GT(arrived, 100);
    // The allowance grows with traffic: 1000 arrivals permit at most 49 allocations, so occasional
    // ones pass but one per value fails.
    EXPECT_LT(allocated, arrived / 20) << arrived << " values arrived";
}

}  // namespace
}  // namespace kestrane
