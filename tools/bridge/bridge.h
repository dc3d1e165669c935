// The framed stream turned into what the outputs send: values by device name
// and stream, device events, and the device table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "kestrane/client.h"

namespace kestrane::bridge {

using Clock = std::chrono::steady_clock;

struct DeviceInfo {
    std::uint16_t index = client::NoIndex;
    std::string address;
    bool connected = false;
    std::string name;     // as the service names it
    std::string segment;  // the name as an address part or topic level
};

// One notification.
struct Sample {
    DeviceInfo device;
    std::uint16_t characteristic = 0;
    std::string stream;
    bool decoded = false;            // a standard value: `numbers` holds it
    std::vector<int> numbers;        // pose6d: x y z yaw pitch roll; point2d: x y; button; gesture
    std::vector<std::uint8_t> raw;   // the value as the device sent it
    std::uint32_t sequence = 0;
    std::uint64_t monotonicUs = 0;   // the service's clock
    std::int64_t wallUs = 0;         // the same instant as wall time
};

// connected, disconnected, battery.
struct Event {
    DeviceInfo device;
    std::string what;
    int level = 0;  // battery
};

struct Batch {
    std::vector<Sample> samples;
    std::vector<Event> events;
    bool tableChanged = false;
};

class Output {
public:
    virtual ~Output() = default;
    virtual void Send(const Batch& batch, const std::vector<DeviceInfo>& table, Clock::time_point now) = 0;
    // Called often (every few milliseconds), whatever came.
    virtual void Tick(Clock::time_point now) = 0;
    // The framed stream is up (with the table) or gone.
    virtual void ServiceState(bool up, const std::vector<DeviceInfo>& table) = 0;
};

// Keeps the device table from the hello and device events, and turns
// messages into a batch.
class Tracker {
public:
    explicit Tracker(std::ostream& log) : log_(log) {}
    void Start(const client::Hello& hello, Batch& batch);
    void Take(const client::Message& message, Batch& batch);
    // The devices with an index, in index order.
    std::vector<DeviceInfo> Table() const;
    std::uint64_t Unknown() const { return unknownIndex_; }

private:
    DeviceInfo Info(const client::Device& d);
    void Replace(const std::vector<client::Device>& devices, Batch& batch);

    std::ostream& log_;
    std::map<std::uint16_t, DeviceInfo> byIndex_;
    std::uint64_t clockBaseUs_ = 0;
    std::int64_t wallBaseUs_ = 0;
    std::uint64_t unknownIndex_ = 0;
    std::map<std::string, bool> warnedNames_;
};

// Reads the framed stream until `stop`, reconnecting with back-off, and
// hands every batch to the outputs. Subscribes as configured on each
// connection, and unsubscribes once at the end.
int Run(const Config& config, std::vector<std::unique_ptr<Output>>& outputs, const std::atomic<bool>& stop);

}  // namespace kestrane::bridge
