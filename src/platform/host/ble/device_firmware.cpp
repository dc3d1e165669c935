// The device's side of a firmware update: it answers start commands on the
// update control characteristic, counts the data, says when an image is
// complete, and enters its loader before the image that needs it.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/host/ble/simulated_world.h"
#include "platform/host/host_control.h"

namespace host {
namespace {

// Short values of the update characteristics. Control takes start commands and carries the
// answers, data takes the image bytes, and byte 1 of status says whether the device is in its
// loader.
constexpr USHORT OtaControl = 0x0102;
constexpr USHORT OtaData = 0x0103;
constexpr USHORT OtaStatus = 0x0109;
// Answer bytes, notified on the control characteristic.
constexpr std::uint8_t Ready = 0x00, Complete = 0x01, Refused = 0xFF;
constexpr std::uint8_t LoaderImageCode = 2;

// Loader entry delay in milliseconds, shared by every device. It is atomic because detached
// threads read it.
std::atomic<long long> loaderEntryMs{1000};

bool InLoader(VirtualDevice& dev) {
    auto* status = dev.FindByValue(OtaStatus);
    // Needs at least two status bytes with byte 1 equal to 1. A shorter value counts as not in the
    // loader.
    return status && status->value.size() > 1 && status->value[1] == 1;
}

void EnterLoaderLater(const std::shared_ptr<VirtualDevice>& device) {
    // The thread holds only a weak pointer, so a device removed during the wait is not kept alive,
    // and the thread just ends.
    std::thread([weak = std::weak_ptr<VirtualDevice>(device)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(loaderEntryMs.load()));
        auto dev = weak.lock();
        if (!dev) return;
        std::lock_guard<std::mutex> guard(World().lock);
        if (auto* status = dev->FindByValue(OtaStatus)) {
            // A short status value is padded with zeros to two bytes before byte 1 is set.
            if (status->value.size() < 2) status->value.resize(2, 0);
            status->value[1] = 1;
        }
    }).detach();
}

}  // namespace

void SetLoaderEntryDelay(std::chrono::milliseconds delay) { loaderEntryMs.store(delay.count()); }

void DeviceReceivedWrite(const std::shared_ptr<VirtualDevice>& device, USHORT characteristic, const Bytes& value) {
    // Answers are collected under the world lock and notified only after it is released, at the
    // end.
    std::vector<std::uint8_t> answers;
    USHORT control = 0;
    {
        std::lock_guard<std::mutex> guard(World().lock);
        auto* c = device->FindCharacteristic(characteristic);
        if (!c) return;
        auto* controlChar = device->FindByValue(OtaControl);
        if (!controlChar) return;
        control = controlChar->record.AttributeHandle;
        FirmwareSide& fw = device->firmware;
        // A start command: byte 0 is 0x10, byte 1 is the image code, and bytes 2 to 5 give the
        // size little-endian. For example, 10 02 00 01 00 00 asks for a 256-byte image of code 2.
        if (c->shortValue == OtaControl && value.size() >= 6 && value[0] == 0x10) {
            std::uint32_t size = value[2] | (value[3] << 8) | (value[4] << 16) | (std::uint32_t(value[5]) << 24);
            // Any start command abandons an image in progress, even one that is then refused or
            // deferred.
            fw.receiving = false;
            // RefuseNextStart's flag takes precedence over every other case and is cleared by the
            // first start command that sees it.
            if (fw.nakNext) {
                fw.nakNext = false;
                answers.push_back(Refused);
            } else if (value[1] == LoaderImageCode && !InLoader(*device)) {
                EnterLoaderLater(device);
            } else {
                fw.receiving = true;
                fw.code = value[1];
                fw.expected = size;
                fw.received.clear();
                answers.push_back(Ready);
            }
        } else if (c->shortValue == OtaData && fw.receiving) {
            // Data bytes are appended only while receiving. Bytes that arrive outside a transfer
            // are ignored.
            fw.received.insert(fw.received.end(), value.begin(), value.end());
        }
        // Completes on data that reaches the expected size, or at once on a start whose size is 0.
        // An empty image therefore gets Ready and then Complete, and bytes past the expected size
        // stay in the image.
        if (fw.receiving && fw.received.size() >= fw.expected &&
            (c->shortValue == OtaData || fw.expected == 0)) {
            fw.images.push_back(fw.received);
            fw.receiving = false;
            answers.push_back(Complete);
        }
    }
    // Each answer is notified on the control handle, in the order it was collected.
    for (std::uint8_t answer : answers) Notify(device, control, {answer});
}

bool RefuseNextStart(const std::string& nameOrAddress) {
    BleWorld& world = World();
    std::lock_guard<std::mutex> guard(world.lock);
    auto dev = FindDevice(world, nameOrAddress);
    if (!dev) return false;
    dev->firmware.nakNext = true;
    return true;
}

// Images are numbered from 0 in the order they completed. A number past the end gives nullopt.
std::optional<std::vector<BYTE>> ReceivedImage(const std::string& nameOrAddress, std::size_t number) {
    BleWorld& world = World();
    std::lock_guard<std::mutex> guard(world.lock);
    auto dev = FindDevice(world, nameOrAddress);
    if (!dev || number >= dev->firmware.images.size()) return std::nullopt;
    return dev->firmware.images[number];
}

}  // namespace host
