// Values and device events as OSC over UDP (liblo), a bundle per batch with
// the immediate timetag, to each target at its own rate.
#pragma once

#include <lo/lo.h>

#include <map>
#include <optional>
#include <ostream>

#include "bridge.h"

namespace kestrane::bridge {

// One OSC message before it is built: integers, strings or one blob.
struct OscMessage {
    std::string address;
    std::string types;  // 'i', 's', 'b'
    std::vector<int> ints;
    std::vector<std::string> strings;
    std::vector<std::uint8_t> blob;
};

// What a batch becomes for every target: standard values decoded (pose6d as
// x y z yaw pitch roll, point2d as x y, button and gesture as one integer,
// the last two only when they change), other values as a blob; connected and
// disconnected with the device's index and address, battery with its level.
class OscMapper {
public:
    OscMapper(std::string addressTemplate, std::string site)
        : template_(std::move(addressTemplate)), site_(std::move(site)) {}
    // `continuous` gets the values a rate limit may thin out.
    void Map(const Batch& batch, std::vector<OscMessage>& continuous, std::vector<OscMessage>& always);

private:
    std::string Address(const DeviceInfo& d, const std::string& stream) const;
    std::string template_, site_;
    std::map<std::string, std::vector<int>> lastDiscrete_;
};

class OscOutput : public Output {
public:
    OscOutput(const Config& config, std::string site, std::ostream& log);
    ~OscOutput() override;
    void Send(const Batch& batch, const std::vector<DeviceInfo>& table, Clock::time_point now) override;
    void Tick(Clock::time_point now) override;
    void ServiceState(bool, const std::vector<DeviceInfo>&) override {}

private:
    struct Held {
        Clock::time_point last{};
        std::optional<OscMessage> pending;
    };
    struct Target {
        OscTarget config;
        lo_address address = nullptr;
        std::map<std::string, Held> held;  // by OSC address
        bool failing = false;
        std::uint64_t failures = 0;
    };
    void Deliver(Target& t, const std::vector<const OscMessage*>& messages);

    OscMapper mapper_;
    std::vector<Target> targets_;
    std::ostream& log_;
};

}  // namespace kestrane::bridge
