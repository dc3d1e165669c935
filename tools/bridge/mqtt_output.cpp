/*
 * Publishes batches to an MQTT broker with libmosquitto, from a background thread, so Send never
 * waits on the network. Send, Tick and ServiceState run on the caller's thread and only change
 * shared state under mutex_. retained_ keeps the latest retained payload per topic, with dirty_
 * marking the topics still to publish. queue_ holds value messages, bounded by config.queue, with
 * the oldest dropped and counted in lost_. Loop owns the connection: it connects with back-off,
 * polls the socket together with an eventfd written by Wake, and drains dirty topics and values.
 * It republishes every retained topic after each connect and announces offline before
 * disconnecting.
 */
#include "mqtt_output.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "names.h"

namespace kestrane::bridge {

namespace {
using nlohmann::json;

// Two lowercase digits per byte, so {0x0a, 0xff} gives "0aff".
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Values published but not yet written to the socket: beyond this the queue
// holds them, where they can be counted and dropped.
constexpr int Window = 256;
// Caps the doubling retry delay: 250, 500, 1000, 2000, 4000, then 5000 ms.
constexpr auto MaxBackoff = std::chrono::milliseconds(5000);
}  // namespace

// Undecoded samples switch on 0, so they, and decoded samples with an unlisted characteristic,
// fall to the hex "raw" form. A decoded button sample with numbers {1} and sequence 7 gives state
// 1 with seq 7, t_us and wall_us.
std::string ValuePayload(const Sample& s) {
    json j;
    const auto& n = s.numbers;
    switch (s.decoded ? s.characteristic : 0) {
        case client::Pose6DCharacteristic:
            j = {{"x", n[0]}, {"y", n[1]}, {"z", n[2]}, {"yaw", n[3]}, {"pitch", n[4]}, {"roll", n[5]}};
            break;
        case client::Point2DCharacteristic: j = {{"x", n[0]}, {"y", n[1]}}; break;
        case client::ButtonCharacteristic: j = {{"state", n[0]}}; break;
        case client::GestureCharacteristic: j = {{"code", n[0]}}; break;
        default: j = {{"raw", Hex(s.raw)}};
    }
    j["seq"] = s.sequence;
    j["t_us"] = s.monotonicUs;
    j["wall_us"] = s.wallUs;
    return j.dump();
}

std::string TablePayload(const std::vector<DeviceInfo>& table) {
    json list = json::array();
    for (const auto& d : table)
        list.push_back({{"name", d.name}, {"topic", d.segment}, {"address", d.address}, {"index", d.index},
                        {"connected", d.connected}});
    // Names from devices may hold bytes that are not UTF-8: replaced, not thrown.
    return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

MqttOutput::MqttOutput(const Config& config, std::string site, std::ostream& log)
    : config_(config), site_(std::move(site)), log_(log) {
    // Topics are built under "{prefix}/{site}".
    topics_.base = config.mqttPrefix + "/" + site_;
    // Marked dirty before any connection, so the first drain after connecting publishes "online".
    retained_[topics_.Site()] = "online";
    dirty_.insert(topics_.Site());
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A function-local static runs mosquitto_lib_init once, however many outputs are made.
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    std::string id = config.clientId.empty() ? "kestrane-bridge-" + site_ : config.clientId;
    // The id is cut to 64 bytes, clean session is on, and this is passed as the userdata that the
    // static callbacks cast back.
    client_ = mosquitto_new(id.substr(0, 64).c_str(), true, this);
    if (!client_) throw std::runtime_error("cannot make an MQTT client");
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    // 7 is the length of "offline". If the connection drops without a clean disconnect, the broker
    // publishes it retained at QoS 1 on the site topic.
    mosquitto_will_set(client_, topics_.Site().c_str(), 7, "offline", 1, true);
    mosquitto_connect_callback_set(client_, OnConnect);
    mosquitto_disconnect_callback_set(client_, OnDisconnect);
    mosquitto_publish_callback_set(client_, OnPublish);
    // Started last, once the client and every callback are ready.
    thread_ = std::thread([this] { Loop(); });
}

// Wake makes Loop's poll return at once, and the join has to come before mosquitto_destroy because
// Loop uses client_.
MqttOutput::~MqttOutput() {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    mosquitto_destroy(client_);
    if (wake_ >= 0) ::close(wake_);
}

void MqttOutput::Log(const std::string& line) {
    // Loop's thread and the caller's thread both log, and the mutex keeps their lines whole.
    std::lock_guard<std::mutex> lock(logMutex_);
    log_ << "kestrane-bridge: " << line << "\n";
}

void MqttOutput::Wake() {
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

// Runs on Loop's thread inside mosquitto_loop_read. A refusal is logged only when its reason
// changes, so retries do not repeat it. On success the in-flight count restarts at zero and every
// retained topic is marked dirty, so the broker gets the full state again and "online" replaces
// the will.
void MqttOutput::OnConnect(mosquitto*, void* self, int rc) {
    auto* me = static_cast<MqttOutput*>(self);
    if (rc != 0) {
        std::string why = mosquitto_connack_string(rc);
        if (why != me->lastError_) me->Log("MQTT broker " + me->config_.mqttHost + " refused the connection: " + why);
        me->lastError_ = why;
        return;
    }
    me->connected_ = true;
    me->outstanding_ = 0;
    me->lastError_.clear();
    me->Log("connected to the MQTT broker " + me->config_.mqttHost + ":" + std::to_string(me->config_.mqttPort) +
            " as site " + me->site_);
    std::lock_guard<std::mutex> lock(me->mutex_);
    me->retained_[me->topics_.Site()] = "online";
    for (const auto& [topic, payload] : me->retained_) me->dirty_.insert(topic);
}

void MqttOutput::OnDisconnect(mosquitto*, void* self, int rc) {
    auto* me = static_cast<MqttOutput*>(self);
    // rc 0 is a disconnect this side asked for, so only an unexpected loss while connected is
    // logged.
    if (me->connected_ && rc != 0) me->Log("lost the MQTT broker; connecting again");
    me->connected_ = false;
}

void MqttOutput::OnPublish(mosquitto*, void* self, int) {
    auto* me = static_cast<MqttOutput*>(self);
    // Clamped at zero, because OnConnect resets the count and a late completion could otherwise
    // drive it negative.
    if (me->outstanding_ > 0) --me->outstanding_;
}

void MqttOutput::Publish(const std::string& topic, const std::string& payload, bool retained) {
    // Retained messages go at QoS 1 and values at QoS 0. Only a publish that mosquitto accepted
    // counts as outstanding.
    int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                               retained ? 1 : 0, retained);
    if (rc == MOSQ_ERR_SUCCESS) ++outstanding_;
}

void MqttOutput::SetTable(const std::vector<DeviceInfo>& table) {
    // with mutex_ held
    auto set = [&](const std::string& topic, const std::string& payload) {
        auto& slot = retained_[topic];
        if (slot == payload) return;
        slot = payload;
        dirty_.insert(topic);
    };
    set(topics_.Devices(), TablePayload(table));
    std::set<std::string> present;
    for (const auto& d : table) {
        set(topics_.Availability(d), d.connected ? "online" : "offline");
        present.insert(topics_.Availability(d));
        // announced_ keeps every availability topic ever set, which lets the loop below mark a
        // vanished device "offline".
        announced_.insert(topics_.Availability(d));
        if (!config_.discovery.empty()) {
            // Two discovery sensors per device. The value_template reads state for button and code
            // for gesture, matching ValuePayload. availability_mode "all" needs both the site
            // topic and the device topic to say online.
            for (const char* stream : {"button", "gesture"}) {
                std::string id = "kestrane_" + site_ + "_" + d.segment + "_" + stream;
                json c = {{"name", d.name + " " + stream},
                          {"unique_id", id},
                          {"state_topic", topics_.Value(d, stream)},
                          {"value_template", std::string("{{ value_json.") + (stream[0] == 'b' ? "state" : "code") + " }}"},
                          {"availability", json::array({{{"topic", topics_.Site()}}, {{"topic", topics_.Availability(d)}}})},
                          {"availability_mode", "all"},
                          {"device", {{"identifiers", json::array({"kestrane_" + d.address})}, {"name", d.name}}}};
                set(config_.discovery + "/sensor/" + id + "/config", c.dump(-1, ' ', false, json::error_handler_t::replace));
            }
        }
    }
    // A device gone from the table is no longer available.
    for (const auto& topic : announced_)
        if (!present.count(topic)) set(topic, "offline");
}

void MqttOutput::Send(const Batch& batch, const std::vector<DeviceInfo>& table, Clock::time_point) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Device events change availability, so they also rebuild the table topics.
        if (batch.tableChanged || !batch.events.empty()) SetTable(table);
        for (const auto& e : batch.events)
            if (e.what == "battery") {
                std::string topic = topics_.Value(e.device, "battery");
                // The battery topic is marked dirty on every event, even when the level is
                // unchanged.
                retained_[topic] = json{{"level", e.level}}.dump();
                dirty_.insert(topic);
            }
        for (const auto& s : batch.samples) {
            // When full, the oldest value goes: with queue 1024 and 1024 waiting, a new sample
            // drops the front and lost_ becomes 1.
            if (queue_.size() >= config_.queue) {
                queue_.pop_front();
                ++lost_;
            }
            queue_.push_back({topics_.Value(s.device, s.stream), ValuePayload(s)});
        }
    }
    // Called after the lock is released, so Loop can take mutex_ at once.
    Wake();
}

void MqttOutput::Tick(Clock::time_point now) {
    std::uint64_t lost = lost_;
    // Reports only when the drop count has grown, and at most once a second. If lost_ went from 0
    // to 40, the line reads "40 values dropped ... (40 in all)".
    if (lost == lostShown_ || now - lostAt_ < std::chrono::seconds(1)) return;
    Log("MQTT: " + std::to_string(lost - lostShown_) + " values dropped from the full queue (" + std::to_string(lost) +
        " in all)");
    lostShown_ = lost;
    lostAt_ = now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The running total is also published, retained, on the Lost topic.
        retained_[topics_.Lost()] = std::to_string(lost);
        dirty_.insert(topics_.Lost());
    }
    Wake();
}

void MqttOutput::ServiceState(bool up, const std::vector<DeviceInfo>& table) {
    if (up) return;  // the first batch carries the table
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // When the stream goes away, the table it is given is published at once rather than
        // waiting for a batch.
        SetTable(table);
    }
    Wake();
}

void MqttOutput::Loop() {
    auto backoff = std::chrono::milliseconds(250);
    auto nextAttempt = Clock::now();
    auto attemptAt = Clock::now();
    bool attempted = false;
    // Takes its copies under the lock and publishes after releasing it, so Send is not held up by
    // mosquitto calls. Every dirty retained topic goes out, but values stop at Window in flight:
    // with 250 outstanding at most 6 are taken, and the rest stay in queue_ where Send's bound can
    // drop them. While disconnected nothing is taken, and dirty_ keeps its topics.
    auto drain = [&] {
        if (!connected_) return;
        std::vector<Message> retained;
        std::vector<Message> values;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& topic : dirty_) retained.push_back({topic, retained_[topic]});
            dirty_.clear();
            while (!queue_.empty() && outstanding_ + static_cast<int>(values.size()) < Window) {
                values.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        for (const auto& m : retained) Publish(m.topic, m.payload, true);
        for (const auto& m : values) Publish(m.topic, m.payload, false);
    };
    while (!stop_) {
        auto now = Clock::now();
        int sock = mosquitto_socket(client_);
        // A connection the broker has not answered within a keep-alive is started again.
        bool stale = sock >= 0 && !connected_ && now - attemptAt > std::chrono::seconds(config_.keepalive);
        if ((sock < 0 || stale) && now >= nextAttempt) {
            // The first attempt gives the host and port, and later ones reuse them through
            // reconnect_async.
            int rc = attempted ? mosquitto_reconnect_async(client_)
                               : mosquitto_connect_async(client_, config_.mqttHost.c_str(), config_.mqttPort,
                                                         config_.keepalive);
            attempted = true;
            attemptAt = now;
            if (rc != MOSQ_ERR_SUCCESS) {
                std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
                if (!why.empty() && why.back() == '.') why.pop_back();
                if (why != lastError_)
                    Log("MQTT broker " + config_.mqttHost + ":" + std::to_string(config_.mqttPort) + ": " + why +
                        "; trying again (values wait in a queue of " + std::to_string(config_.queue) + ")");
                lastError_ = why;
            }
            nextAttempt = now + backoff;
            backoff = std::min(backoff * 2, MaxBackoff);
            sock = mosquitto_socket(client_);
        }
        // The socket is polled only when valid, and for POLLOUT only when mosquitto has output
        // waiting. The 100 ms timeout keeps keep-alive work and the stop_ check running while
        // nothing else happens.
        pollfd fds[2] = {{wake_, POLLIN, 0}, {sock, static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0}};
        ::poll(fds, sock >= 0 ? 2 : 1, 100);
        // Reading empties the eventfd counter, so it does not stay readable and spin the poll.
        if (fds[0].revents & POLLIN) {
            std::uint64_t n;
            (void)!::read(wake_, &n, sizeof n);
        }
        if (sock >= 0) {
            int rc = MOSQ_ERR_SUCCESS;
            // Read on input, hang-up or error, then write, then mosquitto_loop_misc for
            // keep-alive, and any failure counts as losing the broker.
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(client_, 1);
            if (rc == MOSQ_ERR_SUCCESS && (fds[1].revents & POLLOUT)) rc = mosquitto_loop_write(client_, 1);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(client_);
            if (rc != MOSQ_ERR_SUCCESS) {
                if (connected_) Log("lost the MQTT broker; connecting again");
                connected_ = false;
                // An epoch attemptAt makes a socket still present count as stale, so the next
                // attempt waits only for nextAttempt.
                attemptAt = Clock::time_point{};
                nextAttempt = Clock::now() + backoff;
            } else if (connected_) {
                backoff = std::chrono::milliseconds(250);
            }
        }
        drain();
        // Writes at once what drain just queued rather than waiting for the next poll.
        if (mosquitto_want_write(client_) && mosquitto_socket(client_) >= 0) mosquitto_loop_write(client_, 1);
    }
    // Without a connection nothing is sent on the way out.
    if (!connected_) return;
    // Leaving: say so, as the last will would, and let it reach the broker.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& topic : announced_) {
            retained_[topic] = "offline";
            dirty_.insert(topic);
        }
        retained_[topics_.Site()] = "offline";
        dirty_.insert(topics_.Site());
    }
    drain();
    auto until = Clock::now() + std::chrono::seconds(1);
    // Waits up to one second for the QoS 1 offline messages to complete, pumping writes and reads
    // in 10 ms polls.
    while (outstanding_ > 0 && Clock::now() < until && mosquitto_socket(client_) >= 0) {
        if (mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS) break;
        pollfd p{mosquitto_socket(client_), POLLIN, 0};
        ::poll(&p, 1, 10);
        if (mosquitto_loop_read(client_, 1) != MOSQ_ERR_SUCCESS) break;
    }
    // The write after mosquitto_disconnect sends the disconnect packet. A clean disconnect means
    // the broker does not publish the will, so the offline payloads just sent stand on their own.
    mosquitto_disconnect(client_);
    mosquitto_loop_write(client_, 1);
}

}  // namespace kestrane::bridge
