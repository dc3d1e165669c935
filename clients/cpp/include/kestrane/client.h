// Client of the Kestrane service: control codes through the service manager,
// the target device on port 19999, read results on port 20000, and decoded
// frames from the framed stream (20002) or the legacy stream (20001).
// docs/protocol.md is the contract.
//
// Objects are not shared between threads: give each thread its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrane::client {

inline constexpr std::uint16_t NamePort = 19999;
inline constexpr std::uint16_t DataPort = 20000;
inline constexpr std::uint16_t LegacyPort = 20001;
inline constexpr std::uint16_t FramedPort = 20002;

inline constexpr std::uint16_t Pose6DCharacteristic = 0x0205;
inline constexpr std::uint16_t Point2DCharacteristic = 0x0206;
inline constexpr std::uint16_t ButtonCharacteristic = 0x0207;
inline constexpr std::uint16_t GestureCharacteristic = 0x0208;

inline constexpr std::uint16_t NoIndex = 0xFFFF;

// What port 20000 carries when a read failed (the device did not answer).
inline constexpr std::uint32_t ReadFailedValue = 0xFFFFFFFF;
// The service keeps this many bytes of a device name as its target.
inline constexpr std::size_t NameLimit = 7;

// Bytes that do not follow the protocol, a refused control code, or a
// connection that failed. `Code` is the system's error number when there is one.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& what, long code = 0) : std::runtime_error(what), Code(code) {}
    long Code;
};

// A name that is not that of a device the service has an index for now, or
// that is longer than the service keeps.
class UnknownDeviceError : public Error {
public:
    using Error::Error;
};

// The service answered a read with ReadFailedValue.
class ReadFailedError : public Error {
public:
    using Error::Error;
};

struct Device {
    std::uint16_t Index = NoIndex;
    std::string Address;  // twelve hex digits, lower case
    bool Connected = false;
    std::string Name;  // UTF-8
};

struct Hello {
    std::uint16_t Version = 0;
    std::uint64_t ClockBaseUs = 0;
    std::int64_t WallTimeUs = 0;
    std::vector<Device> Devices;
};

struct Pose6D {
    std::int16_t X, Y, Z, Yaw, Pitch, Roll;
};
struct Point2D {
    std::int16_t X, Y;
};
struct Button {
    std::uint8_t State;
};
struct Gesture {
    std::uint8_t Code;
};
// A standard input value decoded; any other value as its bytes.
using Value = std::variant<std::vector<std::uint8_t>, Pose6D, Point2D, Button, Gesture>;
Value DecodeValue(std::uint16_t characteristic, const std::vector<std::uint8_t>& raw);

struct Notification {
    std::uint32_t Sequence = 0;
    std::uint64_t TimestampUs = 0;
    std::uint16_t Index = 0;
    std::uint16_t Characteristic = 0;
    std::vector<std::uint8_t> Raw;
    Value Decoded;
    // The sending device's address (twelve hex digits), from services that
    // send it; empty otherwise. With Index NoIndex it is the only way to tell
    // which device sent it.
    std::string Address;
};

enum class EventKind : std::uint16_t {
    Connected = 1,
    Disconnected = 2,
    Reconnected = 3,
    ListRebuilt = 4,
    FirmwareProgress = 5,
    FirmwareEnd = 6,
};

struct DeviceEvent {
    std::uint32_t Sequence = 0;
    std::uint64_t TimestampUs = 0;
    EventKind Kind{};
    std::uint16_t Index = NoIndex;
    std::optional<Device> About;  // connected, disconnected, reconnected
    std::vector<Device> Devices;  // list rebuilt
    std::uint8_t Image = 0;       // firmware progress
    std::uint32_t Sent = 0;
    std::uint32_t Size = 0;
    bool Succeeded = false;       // firmware end
};

using Message = std::variant<Hello, Notification, DeviceEvent>;

// Splits framed-stream bytes into messages, whatever pieces they come in.
// Skips message types it does not know and fields after those it knows.
class FrameDecoder {
public:
    void Feed(const void* bytes, std::size_t size);
    // The next whole message, or nothing until more bytes are fed. Throws
    // Error on bytes that break the format.
    std::optional<Message> Next();

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
};

// Whole frames of the legacy stream when every value has `valueSize` bytes:
// taken from the front of `pending`, the rest left there. The legacy stream
// cannot say where a frame ends; the caller must know.
struct LegacyFrame {
    std::uint16_t Index;
    std::vector<std::uint8_t> Value;
};
std::vector<LegacyFrame> TakeLegacyFrames(std::vector<std::uint8_t>& pending, std::size_t valueSize);

class Socket;

// A connection to the framed stream; its hello is read on connecting.
class FramedStream {
public:
    explicit FramedStream(const std::string& host = "127.0.0.1", std::uint16_t port = FramedPort);
    ~FramedStream();
    FramedStream(const FramedStream&) = delete;
    FramedStream& operator=(const FramedStream&) = delete;

    const Hello& GetHello() const { return hello_; }
    // The next notification or event within `wait`; nothing when none came
    // or the service closed the stream (then Closed() says so).
    std::optional<Message> Next(std::chrono::milliseconds wait);
    // Whether the service has closed the stream: nothing more will come.
    bool Closed() const;

private:
    std::unique_ptr<Socket> socket_;
    FrameDecoder decoder_;
    Hello hello_;
};

// A connection to the legacy stream: raw bytes, as they come.
class LegacyStream {
public:
    explicit LegacyStream(const std::string& host = "127.0.0.1", std::uint16_t port = LegacyPort);
    ~LegacyStream();
    // What arrives within `wait`; empty when nothing came or the service
    // closed the stream (then Closed() says so).
    std::vector<std::uint8_t> Receive(std::chrono::milliseconds wait);
    bool Closed() const;
    // Any byte ends the subscription of this connection.
    void EndSubscription();

private:
    std::unique_ptr<Socket> socket_;
};

class Service {
public:
    // On the Linux host, control codes go to the service's control socket
    // under $KESTRANE_HOST_ROOT (default $HOME/.kestrane-host); on Windows,
    // through the service control manager.
    explicit Service(std::string host = "127.0.0.1", std::string serviceName = "KestraneService");
    // Unsubscribes what this object subscribed (Close()).
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Returns once the service has handled the code; throws Error with the
    // service manager's error when refused.
    void Control(std::uint32_t code);
    // The target of the next commands (its first 7 bytes count).
    void NameDevice(const std::string& name);
    // Throws UnknownDeviceError unless `device` names a device with an index
    // in the service's current table: the service itself accepts any name and
    // then does nothing (a read then never answers). Subscribe, the reads and
    // StartFirmwareUpdate check first.
    void CheckDevice(const std::string& device);
    void Subscribe(const std::string& device, std::uint16_t characteristic);
    void Unsubscribe(const std::string& device, std::uint16_t characteristic);
    // Throw ReadFailedError when the device did not answer, Error when the
    // service did not.
    std::uint32_t BatteryLevel(const std::string& device);  // as the device says: 0 to 255 (standard devices 0 to 100)
    std::uint32_t FirmwareInfo(const std::string& device);
    void StartFirmwareUpdate(const std::string& device);
    void ReconnectDevices();
    // The names of the devices with an index, in index order (the framed
    // stream's table); a device keeps its index while its link is down.
    std::vector<std::string> DeviceNames();
    // Unsubscribes what this object subscribed and has not unsubscribed,
    // then closes its connections; errors are swallowed (the service may be
    // gone). The destructor calls it.
    void Close() noexcept;
    // Forgets what this object subscribed, so that it stays subscribed after
    // Close(): for a program that unsubscribes later, through another object.
    void LeaveSubscribed() noexcept { subscribed_.clear(); }

private:
    std::uint32_t Read(const std::string& device, std::uint32_t code);

    std::string host_;
    std::string serviceName_;
    std::unique_ptr<Socket> names_;
    std::unique_ptr<Socket> data_;
    std::vector<std::pair<std::string, std::uint16_t>> subscribed_;
};

}  // namespace kestrane::client
