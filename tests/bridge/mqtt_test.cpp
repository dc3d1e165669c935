// kestrane-bridge and a real Mosquitto broker started by the test: values,
// the retained device table and availability, the last will, and a broker
// that is not there yet. Checked with mosquitto_sub and with a subscriber of
// the test's own (libmosquitto).
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "bridge_fixture.h"

namespace kestrane::e2e {
namespace {

using nlohmann::json;

class Broker {
public:
    // The broker listens only on loopback at the given port and allows anonymous clients.
    // Persistence is off, so no retained message from an earlier run can show up.
    Broker(const fs::path& dir, int port) {
        std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                              << "persistence false\n";
        program_ = std::make_unique<Spawned>("mosquitto", std::vector<std::string>{"-c", (dir / "mosquitto.conf").string()},
                                             dir / "mosquitto.log");
        // Up reports whether the broker's TCP port opened within Eventually's wait.
        up_ = Eventually([&] { return TcpOpen(port); });
    }
    bool Up() const { return up_; }
    std::string Log() const { return program_->Output(); }

private:
    std::unique_ptr<Spawned> program_;
    bool up_ = false;
};

// retained is the broker's retain flag as delivered, set on stored messages that a client receives
// when it subscribes.
struct Received {
    std::string topic, payload;
    bool retained;
};

// Everything under a topic filter, as it comes.
class Subscriber {
public:
    // this is passed as the client's data pointer, so the object must stay at its address while
    // the client lives. The callback runs on libmosquitto's network thread started by loop_start,
    // hence mutex_. Connect and subscribe results are not checked, so a failure shows only as no
    // messages.
    Subscriber(int port, const std::string& filter) {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* me = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(me->mutex_);
            me->got_.push_back({m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
        });
        mosquitto_connect(client_, "127.0.0.1", port, 30);
        mosquitto_subscribe(client_, nullptr, filter.c_str(), 0);
        mosquitto_loop_start(client_);
    }
    ~Subscriber() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }
    // Returns a copy taken under the lock, so callers can iterate while messages keep arriving.
    std::vector<Received> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }
    std::vector<std::string> Payloads(const std::string& topic) {
        std::vector<std::string> out;
        for (const auto& r : All())
            if (r.topic == topic) out.push_back(r.payload);
        return out;
    }
    std::string Last(const std::string& topic) {
        auto p = Payloads(topic);
        // Gives "" when nothing arrived on the topic.
        return p.empty() ? "" : p.back();
    }
    bool WaitLast(const std::string& topic, const std::string& payload, double seconds = 10) {
        return Eventually([&] { return Last(topic) == payload; }, seconds);
    }
    std::string Dump() {
        std::string s;
        for (const auto& r : All()) s += r.topic + (r.retained ? " (retained) " : " ") + r.payload + "\n";
        return s;
    }

private:
    mosquitto* client_;
    std::mutex mutex_;
    std::vector<Received> got_;
};

// Returns the six fields in the order x, y, z, yaw, pitch, roll that the expected vectors use.
std::vector<int> Pose(const std::string& payload) {
    json j = json::parse(payload);
    return {j["x"], j["y"], j["z"], j["yaw"], j["pitch"], j["roll"]};
}

class BridgeMqttBroker : public BridgeTest {};

TEST_F(BridgeMqttBroker, PublishesValuesTheRetainedTableAndAvailabilityUntilItsLastWill) {
    const int port = FreePort(SOCK_STREAM);
    Broker broker(Root(), port);
    ASSERT_TRUE(broker.Up()) << broker.Log();
    // mosquitto_sub -v prints each message as "topic payload", which the loop below splits at the
    // first space.
    Spawned sub("mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(port), "-v", "-t", "kestrane/#"},
                File("mosquitto_sub.txt"));
    const std::vector<std::string> args = {"--mqtt", "127.0.0.1:" + std::to_string(port), "--site", "room-a",
                                           "--keepalive", "5", "--discovery", "homeassistant", "--battery", "30"};
    auto bridge = StartBridge(args);
    Send({{0, "Ring-A1", "0205", PoseHex({10, -10, 100, 180, -180, 0})},
          {10, "Ring-A1", "0207", "01"},
          {20, "Ring-A1", "0206", "d4fe0700"},
          {30, "Ring-A1", "0208", "05"}});

    // A subscriber that comes later still learns the table and who is there.
    Subscriber late(port, "kestrane/room-a/#");
    // This subscriber connects after the bridge has published, so availability and the table reach
    // it as retained messages.
    ASSERT_TRUE(late.WaitLast("kestrane/room-a/availability", "online")) << late.Dump();
    ASSERT_TRUE(late.WaitLast("kestrane/room-a/Ring-B2/availability", "online")) << late.Dump();
    for (const auto& r : late.All()) {
        if (r.topic == "kestrane/room-a/availability" || r.topic == "kestrane/room-a/devices") {
            EXPECT_TRUE(r.retained) << r.topic;
        }
    }
    ASSERT_TRUE(late.WaitLast("kestrane/room-a/Ring-B2/battery", R"({"level":42})")) << late.Dump();
    json table = json::parse(late.Last("kestrane/room-a/devices"));
    EXPECT_EQ(table, json::parse(R"([
        {"name":"Ring-A1","topic":"Ring-A1","address":"c0ffee00a1b2","index":0,"connected":true},
        {"name":"Ring-B2","topic":"Ring-B2","address":"c0ffee00a1b3","index":1,"connected":true}])"));

    // The trailing space matches the gesture topic exactly. Two messages are expected: the
    // device's starting value and the one sent above.
    ASSERT_TRUE(Eventually([&] { return Count(sub.Output(), "kestrane/room-a/Ring-A1/gesture ") == 2; }))
        << sub.Output();
    std::vector<std::vector<int>> poses;
    std::map<std::string, std::vector<json>> others;
    std::uint32_t lastSeq = 0;
    for (const auto& line : Lines(sub.Output())) {
        auto space = line.find(' ');
        std::string topic = line.substr(0, space), payload = line.substr(space + 1);
        if (topic == "kestrane/room-a/Ring-A1/pose6d") poses.push_back(Pose(payload));
        for (const char* s : {"button", "point2d", "gesture"})
            if (topic == std::string("kestrane/room-a/Ring-A1/") + s) others[s].push_back(json::parse(payload));
        // seq must rise across all of Ring-A1's value topics together, not per topic, so the
        // bridge keeps the service's order across streams. Availability and battery payloads are
        // left out of this check.
        if (topic.find("/Ring-A1/") != std::string::npos && topic.find("availability") == std::string::npos &&
            topic.find("battery") == std::string::npos) {
            json j = json::parse(payload);
            EXPECT_GT(j["seq"].get<std::uint32_t>(), lastSeq) << line;  // in the service's order
            lastSeq = j["seq"];
            EXPECT_GT(j["wall_us"].get<std::int64_t>(), 1'600'000'000'000'000) << line;
        }
    }
    // The first pose is the device's value before anything was sent; the second is the one sent.
    EXPECT_EQ(poses, (std::vector<std::vector<int>>{{1, 1, 1, 1, 1, 1}, {10, -10, 100, 180, -180, 0}}));
    ASSERT_EQ(others["button"].size(), 2u);
    EXPECT_EQ(others["button"][1]["state"], 1);
    ASSERT_EQ(others["point2d"].size(), 2u);
    EXPECT_EQ(others["point2d"][1]["x"], -300);
    EXPECT_EQ(others["point2d"][1]["y"], 7);
    EXPECT_EQ(others["gesture"][1]["code"], 5);

    // Home Assistant learns each device's button and gesture, available while both the bridge and the device are.
    Subscriber discovery(port, "homeassistant/#");
    // The discovery topic is built as
    // homeassistant/sensor/kestrane_<site>_<segment>_<stream>/config.
    ASSERT_TRUE(Eventually([&] {
        return !discovery.Last("homeassistant/sensor/kestrane_room-a_Ring-A1_button/config").empty();
    })) << discovery.Dump();
    json config = json::parse(discovery.Last("homeassistant/sensor/kestrane_room-a_Ring-A1_button/config"));
    EXPECT_EQ(config["state_topic"], "kestrane/room-a/Ring-A1/button");
    EXPECT_EQ(config["value_template"], "{{ value_json.state }}");
    EXPECT_EQ(config["availability"], json::parse(R"([{"topic":"kestrane/room-a/availability"},
                                                      {"topic":"kestrane/room-a/Ring-A1/availability"}])"));

    // A device whose link drops is marked unavailable, and available again.
    ASSERT_EQ(Blesim({"link", "Ring-B2", "down"}).status, 0);
    ASSERT_TRUE(late.WaitLast("kestrane/room-a/Ring-B2/availability", "offline")) << late.Dump();
    // Entry 1 of the table is Ring-B2, per the table checked above.
    EXPECT_EQ(json::parse(late.Last("kestrane/room-a/devices"))[1]["connected"], false);
    ASSERT_EQ(Blesim({"link", "Ring-B2", "up"}).status, 0);
    ASSERT_TRUE(late.WaitLast("kestrane/room-a/Ring-B2/availability", "online")) << late.Dump();

    // Gone without a word: the broker tells everyone through the last will.
    bridge->Stop(SIGKILL);
    ASSERT_TRUE(late.WaitLast("kestrane/room-a/availability", "offline")) << late.Dump();

    // Started again it says it is back, and leaving in order it says it is gone.
    Spawned again(Bridge, args, File("bridge-again.log"));
    ASSERT_TRUE(late.WaitLast("kestrane/room-a/availability", "online")) << late.Dump() << again.Output();
    // The 2-second waits after this SIGTERM require the bridge itself to publish offline, for the
    // site and for each device, before it exits with 0.
    EXPECT_EQ(again.Stop(SIGTERM), 0) << again.Output();
    EXPECT_TRUE(late.WaitLast("kestrane/room-a/availability", "offline", 2)) << late.Dump();
    EXPECT_TRUE(late.WaitLast("kestrane/room-a/Ring-A1/availability", "offline", 2)) << late.Dump();
}

TEST_F(BridgeMqttBroker, QueuesBoundedWhileTheBrokerIsAwayWithoutHoldingUpOsc) {
    const int port = FreePort(SOCK_STREAM), osc = FreePort(SOCK_DGRAM);
    Spawned oscdump("oscdump", {"-L", std::to_string(osc)}, File("oscdump.txt"));
    ASSERT_TRUE(Eventually([&] { return UdpBound(osc); }));
    auto bridge = StartBridge({"--mqtt", "127.0.0.1:" + std::to_string(port), "--site", "room-a", "--queue", "8",
                               "--osc", "127.0.0.1:" + std::to_string(osc)});
    std::vector<Sent> frames;
    // Thirty pose6d values with x = k, sent while no broker listens on port.
    for (int k = 0; k < 30; ++k) frames.push_back({k * 5, "Ring-A1", "0205", PoseHex({k, 0, 0, 0, 0, 0})});
    Send(frames);
    // Every value reached OSC while the MQTT side had nowhere to go.
    ASSERT_TRUE(Eventually([&] { return Count(oscdump.Output(), "/kestrane/Ring-A1/pose6d ") == 31; }))
        << oscdump.Output();
    // OSC received 31 pose6d messages, the 30 sent plus the starting value, while MQTT could not
    // connect.
    std::string log = bridge->Output();
    // Refused connections are logged once, however many retries follow.
    EXPECT_EQ(Count(log, "MQTT broker 127.0.0.1:" + std::to_string(port) + ": Connection refused; trying again"), 1)
        << log;
    ASSERT_TRUE(Eventually([&] { return bridge->Output().find("values dropped from the full queue (26 in all)") !=
                                        std::string::npos; }, 3))
        << bridge->Output();

    // Only now does a broker start, on the port the bridge has been retrying.
    Broker broker(Root(), port);
    ASSERT_TRUE(broker.Up()) << broker.Log();
    Subscriber sub(port, "kestrane/room-a/#");
    // The back-off reaches five seconds at most.
    ASSERT_TRUE(sub.WaitLast("kestrane/room-a/availability", "online", 8)) << sub.Dump() << bridge->Output();
    // The lost topic carries the same count of dropped values that the log reports.
    EXPECT_TRUE(sub.WaitLast("kestrane/room-a/lost", "26")) << sub.Dump();
    // The newest eight waited in the queue.
    ASSERT_TRUE(Eventually([&] { return sub.Payloads("kestrane/room-a/Ring-A1/pose6d").size() == 8; })) << sub.Dump();
    auto queued = sub.Payloads("kestrane/room-a/Ring-A1/pose6d");
    // What waited is the last eight of the thirty values, x = 22 to 29, in order, so a full queue
    // drops its oldest entries.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(Pose(queued[k])[0], 22 + k);
    // And values flow again.
    ASSERT_EQ(Blesim({"notify", "Ring-A1", "0205", PoseHex({77, 0, 0, 0, 0, 0})}).out, "sent\n");
    ASSERT_TRUE(Eventually([&] { return sub.Payloads("kestrane/room-a/Ring-A1/pose6d").size() == 9; })) << sub.Dump();
    EXPECT_EQ(Pose(sub.Last("kestrane/room-a/Ring-A1/pose6d"))[0], 77);
    EXPECT_NE(bridge->Output().find("connected to the MQTT broker 127.0.0.1:" + std::to_string(port) + " as site room-a"),
              std::string::npos);
}

// The program on its own: what a user sees when a setting or a peer is wrong.
TEST(BridgeProgram, SaysWhatIsWrongWithItsSettingsAndWaitsOutAbsentPeers) {
    char dir[] = "/tmp/kestrane-bridge-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    fs::path conf = fs::path(dir) / "room.conf";
    std::ofstream(conf) << "[osc]\ntarget = 127.0.0.1:9000\n\n[mqtt]\nsite = room a\n";
    Result r = e2e::Run(Bridge, {"--config", conf.string()});
    // A bad setting makes the program exit with 2, and its message is prefixed with
    // "kestrane-bridge: ".
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kestrane-bridge: " + conf.string() +
                         ": line 5: \"room a\" is not a site name (letters, digits, '-', '_', '.')\n");
    r = e2e::Run(Bridge, {"--subscribe", "pose6d"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kestrane-bridge: --subscribe: needs STREAM DEVICE\n");
    r = e2e::Run(Bridge, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("nothing to send to: give an OSC target or an MQTT broker"), std::string::npos);

    // Neither the service nor the broker can be reached: it says so once each, and keeps trying until stopped.
    {
        // Nothing listens on port 1, and a name under .invalid never resolves, so both peers stay
        // absent.
        Spawned bridge(Bridge, {"--service", "127.0.0.1:1", "--mqtt", "no-such-host.invalid", "--site", "x"},
                       fs::path(dir) / "bridge.log");
        // After two retry messages the test waits 1.5 s more, so repeated retries would have had
        // time to log again.
        EXPECT_TRUE(Eventually([&] { return Count(bridge.Output(), "trying again") >= 2; })) << bridge.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(bridge.Stop(SIGTERM), 0);
        std::string log = bridge.Output();
        EXPECT_EQ(Count(log, "kestrane-bridge: framed stream 127.0.0.1:1: "), 1) << log;
        EXPECT_EQ(Count(log, "kestrane-bridge: MQTT broker no-such-host.invalid:1883: Lookup error; trying again"), 1)
            << log;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrane::e2e
