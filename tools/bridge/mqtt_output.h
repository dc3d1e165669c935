// Values, the device table and availability to an MQTT broker (libmosquitto).
// A thread of its own talks to the broker, so a slow or absent broker never
// holds up the framed stream: values wait in a bounded queue, the oldest
// dropped (and counted) when it is full.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "bridge.h"

struct mosquitto;

namespace kestrane::bridge {

// Topics under PREFIX/SITE: DEVICE/STREAM (values, QoS 0), DEVICE/availability
// and availability (the bridge's, set to offline by its last will), devices
// (the table), lost (values the queue dropped); all but values retained.
struct Topics {
    std::string base;  // PREFIX/SITE
    std::string Value(const DeviceInfo& d, const std::string& stream) const { return base + "/" + d.segment + "/" + stream; }
    std::string Availability(const DeviceInfo& d) const { return base + "/" + d.segment + "/availability"; }
    std::string Site() const { return base + "/availability"; }
    std::string Devices() const { return base + "/devices"; }
    std::string Lost() const { return base + "/lost"; }
};

// A value as its JSON payload: pose6d {x,y,z,yaw,pitch,roll}, point2d {x,y},
// button {state}, gesture {code}, others {raw} in hex; each with seq, t_us
// (the service's clock) and wall_us.
std::string ValuePayload(const Sample& s);
std::string TablePayload(const std::vector<DeviceInfo>& table);

class MqttOutput : public Output {
public:
    MqttOutput(const Config& config, std::string site, std::ostream& log);
    ~MqttOutput() override;
    void Send(const Batch& batch, const std::vector<DeviceInfo>& table, Clock::time_point now) override;
    void Tick(Clock::time_point now) override;
    void ServiceState(bool up, const std::vector<DeviceInfo>& table) override;
    std::uint64_t Lost() const { return lost_; }

private:
    struct Message {
        std::string topic, payload;
    };
    void Loop();
    void Publish(const std::string& topic, const std::string& payload, bool retained);
    void SetTable(const std::vector<DeviceInfo>& table);
    void Wake();
    void Log(const std::string& line);

    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);

    Config config_;
    std::string site_;
    Topics topics_;
    std::ostream& log_;
    std::mutex logMutex_;

    std::mutex mutex_;
    std::deque<Message> queue_;
    std::map<std::string, std::string> retained_;
    std::set<std::string> dirty_;
    std::set<std::string> announced_;  // devices with an availability topic
    std::atomic<std::uint64_t> lost_{0};
    std::uint64_t lostShown_ = 0;
    Clock::time_point lostAt_{};

    mosquitto* client_ = nullptr;
    bool connected_ = false;  // the thread's own
    int outstanding_ = 0;
    std::string lastError_;
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kestrane::bridge
