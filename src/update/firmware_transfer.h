// Firmware transfer over BLE: four images sent to one connected device in an
// exchange the device drives with its answers on the update control
// characteristic.
//
// The operations act on the DeviceManager they are given; device indices are
// positions in its ConnectedDevices. One process-wide FirmwareTransferState
// serves every device and every start.
//
// Threads: StartFirmwareUpdate runs on the dispatcher's thread; the device's
// answers arrive in OnOtaNotification on the Bluetooth stack's threads, one
// or several at once; the wait for the device's loader runs on a thread of
// its own, one per start. Answers and loader checks take turns (see
// firmware_transfer.cpp for the guarding scheme), so a data run never has
// an answer change its state under it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ble/device_manager.h"

namespace kestrane {

struct OtaControlEventContext {
    std::uint32_t DeviceIndex;  // the device's position when it registered
    DeviceManager* Manager;
    std::uint64_t Record;  // the record registered (its Serial); answers follow it, not the index
};

struct FirmwareTransferState {
    std::vector<std::string> FirmwareImageList;
    std::uint32_t ImageIndex = 0;
    std::shared_ptr<const std::vector<unsigned char>> ImageBytes;
    std::int32_t ImageSize = 0;
    std::int32_t Position = 0;
    std::uint32_t Sending = 0;
    std::uint32_t Paused = 0;
    std::uint32_t InLoader = 0;
    std::uint64_t Device = 0;  // the Serial of the device being updated
};

// The four images in sending order, with the codes that announce them.
const std::vector<std::string>& FirmwareImagePaths();
std::uint8_t ImageTypeCode(std::uint32_t imageIndex);

// 0x10, the image's type code, its size (4 bytes, least significant first).
std::vector<unsigned char> ImageStartCommand(std::uint8_t code, std::uint32_t size);

void StartFirmwareUpdate(DeviceManager& devices, std::uint32_t index);
void BeginFirmwareTransfer(DeviceManager& devices, std::uint32_t index);
void RegisterOtaControlEvent(DeviceManager& devices, std::uint32_t index, BTH_LE_GATT_CHARACTERISTIC characteristic);
void CheckLoaderMode(DeviceManager& devices, std::uint32_t index);
void SendImageStart(DeviceManager& devices, std::uint32_t index);
void SendImageData(DeviceManager& devices, std::uint32_t index);
void CALLBACK OnOtaNotification(BTH_LE_GATT_EVENT_TYPE eventType, PVOID eventParameter, PVOID context);
// Reads the whole file into the state's image; false when it cannot be read.
bool LoadImageFile(const std::string& path);

// A copy of the state, for tests and diagnostics.
FirmwareTransferState FirmwareTransferSnapshot();
// Tells framed clients that the transfer under way, if any, has failed: the
// service is stopping and will not finish it.
void EndFirmwareTransferForStop();
// Whether a wait for the device's loader is under way.
bool LoaderWaitUnderWay();
// How many 8000 ms loader checks the update waits before giving up.
inline constexpr int LoaderChecks = 15;

}  // namespace kestrane
