// The device's answers during a firmware update, interleaved with starts,
// reconnects, refused starts and image files of any size (or none). Whatever
// comes, no start announces more than an image file holds and every data
// write is a whole piece of an image file, and once things settle the transfer's state is
// one it can leave: an image it is on, a position inside that image, flags
// that are flags, and no loader wait left behind.
#include <algorithm>
#include <cstddef>
#include <set>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "ble/device_manager.h"
#include "fuzz_support.h"
#include "update/firmware_transfer.h"

using kestrane::fuzz::WaitUntil;
using Bytes = std::vector<BYTE>;

namespace {

const char* const Device = "Ring-A1";
const char* const ImageNames[] = {"bcmapp.spec", "bcmapp.bin", "stmapp.spec", "stmapp.bin"};
constexpr USHORT UpdateControl = 0x0102, UpdateData = 0x0103, UpdateStatus = 0x0109;

kestrane::DeviceManager* devices = nullptr;
// Every image file of a length has the same bytes, so a completed image can be
// checked whichever file (of this input or an earlier one) it was sent from.
Bytes ImageOfLength(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<BYTE>(i * 31 + length + (length >> 8));
    return bytes;
}

// Whether `piece` is the bytes at a 20-byte step of an image file, and either
// a whole 20 bytes or the image's last piece.
bool SearchImagesFor(const Bytes& piece) {
    // Any image file's length: a forged ready answer after a start that never
    // reached the device (it was away) rightly sends the loaded image anyway.
    for (std::uint32_t length = 1; length <= 5000; ++length) {
        if (piece.empty()) continue;
        auto at = [&](std::size_t i) { return static_cast<BYTE>(i * 31 + length + (length >> 8)); };
        // 31 * 223 = 1 (mod 256): the offsets whose byte is the piece's first.
        std::size_t first = (static_cast<std::size_t>(static_cast<BYTE>(piece[0] - at(0))) * 223) & 0xFF;
        for (std::size_t offset = first; offset < length; offset += 256) {
            if (offset % 20 != 0) continue;
            std::size_t n = std::min<std::size_t>(20, length - offset);
            bool same = n == piece.size();
            for (std::size_t i = 0; same && i < n; ++i) same = piece[i] == at(offset + i);
            if (same) return true;
        }
    }
    return false;
}

// The same few images are sent over and over: a piece found once is known.
bool IsPieceOfAnImage(const Bytes& piece) {
    static std::set<Bytes> known;
    if (known.count(piece)) return true;
    if (!SearchImagesFor(piece)) return false;
    known.insert(piece);
    return true;
}

void Reconnect() {
    auto lock = devices->LockDevices();
    devices->EnumerateDevices();
    devices->ConnectedDevices.clear();
    for (std::uint32_t i = 0; i < devices->EnumeratedDevices.size(); ++i) devices->ConnectDevice(i);
}

void Settle() {
    FUZZ_CHECK(WaitUntil([] { return !kestrane::LoaderWaitUnderWay(); }, std::chrono::seconds(20)),
               "a loader wait never ends");
    FUZZ_CHECK(host::WaitUntilDevicesIdle(std::chrono::seconds(20)), "the device never settles");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestrane::fuzz::HostRoot();
    host::SetLinkDelay(std::chrono::milliseconds(0));
    host::SetLoaderEntryDelay(std::chrono::milliseconds(0));
    host::LoadDevices(R"({"devices":[{"name":"Ring-A1","address":"c0ffee00a1b2","layout":"standard"}]})");
    devices = new kestrane::DeviceManager(kestrane::DeviceManager::WithoutEndpoints{});  // lives as the service's does
    Reconnect();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::filesystem::path driveC = kestrane::fuzz::HostRoot() / "drive_c";
    int reconnects = 0;
    auto writeImages = [&] {
        for (const char* name : ImageNames) {
            if (input.ConsumeIntegralInRange<int>(0, 15) == 0) {
                std::filesystem::remove(driveC / name);
                continue;
            }
            // Mostly a few pieces; now and then one of thousands of bytes.
            std::size_t length = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(0, 64)
                                                     : input.ConsumeIntegralInRange<std::size_t>(0, 5000);
            Bytes bytes = ImageOfLength(length);
            std::ofstream(driveC / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));
        }
    };
    Settle();
    host::ClearCapturedDebugOutput();
    writeImages();
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: kestrane::BeginFirmwareTransfer(*devices, input.ConsumeIntegralInRange<std::uint32_t>(0, 1)); break;
            case 1: {
                // An answer; mostly one the transfer knows.
                static const BYTE codes[] = {0x00, 0x01, 0xFF, 0x02, 0x10};
                Bytes answer;
                std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 3);
                for (std::size_t i = 0; i < length; ++i)
                    answer.push_back(input.ConsumeBool() ? codes[input.ConsumeIntegralInRange<std::size_t>(0, 4)]
                                                         : input.ConsumeIntegral<BYTE>());
                host::NotifyFromDevice(Device, UpdateControl, answer);
                break;
            }
            case 2:
                if (reconnects++ < 2) Reconnect();
                break;
            case 3: host::RefuseNextStart(Device); break;
            case 4: host::SetDeviceValue(Device, UpdateStatus, {0, static_cast<BYTE>(input.ConsumeBool())}); break;
            case 5: host::SetDevicePresent(Device, input.ConsumeBool()); break;
            case 6:
                // Files change between transfers, as a new bundle lands.
                Settle();
                writeImages();
                break;
            default: Settle(); break;
        }
    }
    host::SetDevicePresent(Device, true);
    Settle();

    // The answers here are forged as well as the device's own, so the device
    // may count bytes of one image into another; what the service wrote is
    // checked instead: every start announces an image file's size, and
    // every data write is a whole piece of an image file.
    const auto starts = host::TakeDeviceWrites(Device, UpdateControl);
    for (const Bytes& start : *starts) {
        if (start.size() != 6 || start[0] != 0x10) continue;
        std::uint32_t size = start[2] | start[3] << 8 | start[4] << 16 | static_cast<std::uint32_t>(start[5]) << 24;
        FUZZ_CHECK(size <= 5000, "a start announces " + std::to_string(size) + " bytes, more than any image file");
    }
    const auto writes = host::TakeDeviceWrites(Device, UpdateData);
    for (const Bytes& piece : *writes) {
        FUZZ_CHECK(!piece.empty() && piece.size() <= 20, "a data write of " + std::to_string(piece.size()) + " bytes");
        FUZZ_CHECK(IsPieceOfAnImage(piece),
                   "a data write that is no piece of an image file: " +
                       kestrane::fuzz::Hex(std::string(piece.begin(), piece.end())));
    }
    // A data run goes on after the device has gone quiet, but ends.
    FUZZ_CHECK(WaitUntil([] { return kestrane::FirmwareTransferSnapshot().Sending == 0; }, std::chrono::seconds(20)),
               "a data run never ended");
    Settle();
    kestrane::FirmwareTransferState s = kestrane::FirmwareTransferSnapshot();
    FUZZ_CHECK(s.ImageIndex < 4, "image index " + std::to_string(s.ImageIndex));
    FUZZ_CHECK(s.ImageSize >= 0 && s.Position >= 0 && s.Position <= s.ImageSize,
               "position " + std::to_string(s.Position) + " of " + std::to_string(s.ImageSize));
    FUZZ_CHECK(!s.ImageBytes || s.ImageBytes->size() == static_cast<std::size_t>(s.ImageSize),
               "image size " + std::to_string(s.ImageSize) + " for " + std::to_string(s.ImageBytes->size()) + " bytes");
    FUZZ_CHECK(s.Sending <= 1 && s.Paused <= 1 && s.InLoader <= 1, "a flag that is not a flag");
    return 0;
}
