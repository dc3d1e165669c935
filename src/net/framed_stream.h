// The framed stream on port 20002: typed, self-delimiting messages with a
// per-connection sequence number and a monotonic timestamp, for clients that
// need to tell frames apart. docs/protocol.md gives the bytes.
//
// It is read-only and independent of the subscribers on port 20001. The
// notification path asks HasFramedClients() first (one atomic load) and calls
// nothing else here while no framed client is connected, so that path takes
// no lock and allocates nothing more than it did without this stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrane::framed {

inline constexpr std::uint16_t ProtocolVersion = 1;

enum MessageType : std::uint16_t { Hello = 1, Notification = 2, DeviceEvent = 3 };

enum EventKind : std::uint16_t {
    Connected = 1,
    Disconnected = 2,
    Reconnected = 3,
    ListRebuilt = 4,
    FirmwareProgress = 5,
    FirmwareEnd = 6,
};

inline constexpr std::uint16_t NoIndex = 0xFFFF;

// One row of the device table: an enumerated device and, when connected, its
// index among the connected devices.
struct DeviceEntry {
    std::uint16_t Index = NoIndex;
    std::array<std::uint8_t, 6> Address{};  // most significant byte first
    bool Connected = false;
    std::string Name;  // UTF-8
};

// Starts the listener on a detached thread and returns at once; it binds to
// the listening address when one is configured, else to loopback.
void StartFramedStreamListener();

// Whether any framed client is connected. Any thread; one atomic load.
bool HasFramedClients();

// The service's monotonic clock in microseconds: the clock of every
// timestamp and of the hello's clock base.
std::uint64_t MonotonicMicros();

// Records which characteristic a device's value handle stands for, so its
// notifications can carry the characteristic. Called when a notification
// registration is made.
void NoteCharacteristic(std::uint16_t index, std::uint16_t valueHandle, std::uint16_t characteristic);

// Records the device (by address, or name when it has none) and the
// characteristic behind a notification registration and returns its number
// (1 to 0xFFFF; 0 when no number is left), the same for the same device and
// value handle. A registration outlives reconnects that move its device to
// another index, so its notifications are attributed through this number,
// not through the index it was made at.
std::uint16_t NoteRegistration(const DeviceEntry& device, std::uint16_t valueHandle, std::uint16_t characteristic);

// One notification, to every framed client. `timestamp` is MonotonicMicros()
// taken when the platform delivered it. `registration`, when not 0, names the
// device that sent it: the message then carries that device's index in the
// current table (NoIndex when it has none) and its address. Without it the
// index is `index` (the legacy tag). Any thread; never waits on a socket.
void PublishNotification(std::uint64_t timestamp, std::uint16_t index, std::uint16_t valueHandle,
                         const unsigned char* value, std::size_t size, std::uint16_t registration = 0);

// The device table after the devices were (re)connected. Compared with the
// previous table it yields connected, disconnected and reconnected events;
// `rebuilt` (a reconnect of every device) adds a list-rebuilt event with the
// new table. Later hellos carry this table.
void PublishDeviceTable(std::vector<DeviceEntry> table, bool rebuilt);

// One device's link went down (Disconnected) or came back (Reconnected), or a
// device the table does not list appeared (Connected) or went (Disconnected),
// between two tables. `entry` is the device as it is now; its row of the
// table (found by address) takes its connected state, so later hellos show
// it; a device the table does not list joins it (and leaves it) with no
// index.
void PublishLinkChange(EventKind kind, const DeviceEntry& entry);

void PublishFirmwareProgress(std::uint16_t index, std::uint8_t image, std::uint32_t sent, std::uint32_t size);
void PublishFirmwareEnd(std::uint16_t index, bool succeeded);

// Address bytes from a hardware ID that ends in twelve hex digits
// ("BTHLE\Dev_c0ffee00a1b2"); zeros otherwise.
std::array<std::uint8_t, 6> AddressFromHardwareId(const std::wstring& hardwareId);

}  // namespace kestrane::framed
