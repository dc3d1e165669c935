// kestrane-bridge's settings, names and the mapping of the framed stream's
// messages to what the outputs send, without a service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "config.h"
#include "mqtt_output.h"
#include "names.h"
#include "osc_output.h"

namespace kestrane::bridge {
namespace {

namespace kc = kestrane::client;

// Parses one file that sets every key of all three sections. The comment after "port = 20002" is
// dropped, while the '#' inside "R#2" stays part of the device name, so a '#' within a word does
// not start a comment. Keys such as subscribe and target may repeat and are kept in file order.
// The broker is given without a port, so mqttPort takes 1883.
TEST(BridgeConfig, ReadsEverySettingOfAWholeFile) {
    Parsed p = ParseConfigText(R"(# two rooms share one broker
[service]
host = 127.0.0.1
port = 20002   # the framed stream
subscribe = pose6d Ring A1
subscribe = button R#2
battery = 60

[osc]
address = /studio/{site}/{name}/{stream}
target = 127.0.0.1:9000
target = 239.255.70.1:9001 rate=30 ttl=2 iface=eth0

[mqtt]
broker = broker.local
site = room-a
prefix = venue/kestrane
keepalive = 5
queue = 64
discovery = homeassistant
)",
                               "bridge.conf");
    // An empty error string is the only sign of success, so it is checked before any field of the
    // config is read.
    ASSERT_EQ(p.error, "");
    const Config& c = p.config;
    ASSERT_EQ(c.subscribe.size(), 2u);
    EXPECT_EQ(c.subscribe[0].device, "Ring A1");
    EXPECT_EQ(c.subscribe[0].characteristic, kc::Pose6DCharacteristic);
    EXPECT_EQ(c.subscribe[1].characteristic, kc::ButtonCharacteristic);
    EXPECT_EQ(c.subscribe[1].device, "R#2");
    EXPECT_EQ(c.servicePort, 20002);
    EXPECT_EQ(c.batterySeconds, 60);
    EXPECT_EQ(c.oscAddress, "/studio/{site}/{name}/{stream}");
    ASSERT_EQ(c.oscTargets.size(), 2u);
    EXPECT_EQ(c.oscTargets[0].Text(), "127.0.0.1:9000");
    // A target written without options keeps rate 0, next to the second target's rate=30.
    EXPECT_EQ(c.oscTargets[0].rate, 0);
    EXPECT_EQ(c.oscTargets[1].rate, 30);
    EXPECT_EQ(c.oscTargets[1].ttl, 2);
    EXPECT_EQ(c.oscTargets[1].iface, "eth0");
    EXPECT_EQ(c.mqttHost, "broker.local");
    EXPECT_EQ(c.mqttPort, 1883);
    EXPECT_EQ(c.site, "room-a");
    EXPECT_EQ(c.mqttPrefix, "venue/kestrane");
    EXPECT_EQ(c.keepalive, 5);
    EXPECT_EQ(c.queue, 64u);
    EXPECT_EQ(c.discovery, "homeassistant");
}

// One rejected input for the parameterised test: what names the case and becomes the test's name,
// text is the whole file, and error is the exact message expected.
struct BadFile {
    const char* what;
    const char* text;
    const char* error;  // the whole message
};

class BridgeConfigRejects : public ::testing::TestWithParam<BadFile> {};

// Every case is parsed under the same file name, so each expected message begins with "room.conf:
// line N:", with lines counted from 1, and it must match in full.
TEST_P(BridgeConfigRejects, NamingTheLine) {
    Parsed p = ParseConfigText(GetParam().text, "room.conf");
    EXPECT_EQ(p.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeConfigRejects,
    ::testing::Values(
        BadFile{"key before a section", "# c\nport = 1\n", "room.conf: line 2: \"port\" comes before any [section]"},
        BadFile{"unknown section", "[osc]\n[midi]\n", "room.conf: line 2: unknown section [midi] (service, osc, mqtt)"},
        BadFile{"unclosed header", "[osc\n", "room.conf: line 1: a section header ends with ']'"},
        BadFile{"no equals sign", "[osc]\ntarget 127.0.0.1:9000\n",
                "room.conf: line 2: expected KEY = VALUE, got \"target 127.0.0.1:9000\""},
        BadFile{"unknown key", "[mqtt]\nbrokr = x\n", "room.conf: line 2: unknown setting \"brokr\" in [mqtt]"},
        BadFile{"empty value", "[mqtt]\nsite =\n", "room.conf: line 2: \"site\" has no value"},
        BadFile{"twice", "[mqtt]\nsite = a\nsite = b\n", "room.conf: line 3: \"site\" given twice in [mqtt]"},
        BadFile{"port out of range", "[service]\nport = 70000\n",
                "room.conf: line 2: \"70000\" is not a port (1 to 65535)"},
        BadFile{"target without port", "[osc]\ntarget = 127.0.0.1\n",
                "room.conf: line 2: \"127.0.0.1\" is not HOST:PORT"},
        BadFile{"negative rate", "[osc]\ntarget = 127.0.0.1:9000 rate=-1\n",
                "room.conf: line 2: \"-1\" is not a rate (messages a second, up to 10000)"},
        BadFile{"unknown target option", "[osc]\ntarget = 127.0.0.1:9000 speed=2\n",
                "room.conf: line 2: unknown target option \"speed=2\" (rate=N, ttl=N, iface=NAME)"},
        BadFile{"address without slash", "[osc]\naddress = kestrane/{name}\n",
                "room.conf: line 2: \"kestrane/{name}\" is not an OSC address template (it starts with '/', e.g. "
                "/kestrane/{name}/{stream})"},
        BadFile{"unknown template field", "[osc]\naddress = /k/{device}/{stream}\n",
                "room.conf: line 2: \"/k/{device}/{stream}\": unknown field at \"{device}/{stream}\" (use {name}, "
                "{stream}, {address}, {index}, {site})"},
        BadFile{"pattern character in address", "[osc]\naddress = /k/*/{stream}\n",
                "room.conf: line 2: \"/k/*/{stream}\": character '*' is not allowed in an OSC address"},
        BadFile{"wildcard in site", "[mqtt]\nsite = room/#\n",
                "room.conf: line 2: \"room/#\" is not a site name (letters, digits, '-', '_', '.')"},
        BadFile{"leading slash in prefix", "[mqtt]\nprefix = /kestrane\n",
                "room.conf: line 2: \"/kestrane\" is not a topic prefix (levels of letters, digits, '-', '_', '.' "
                "joined by '/')"},
        BadFile{"keepalive too short for the broker", "[mqtt]\nkeepalive = 1\n",
                "room.conf: line 2: \"1\" is not a keep-alive in seconds (5 to 3600)"},
        BadFile{"unknown stream", "[service]\nsubscribe = battery Ring-A1\n",
                "room.conf: line 2: \"battery\" is not a stream (pose6d, point2d, button or gesture)"},
        BadFile{"subscribe without device", "[service]\nsubscribe = pose6d\n",
                "room.conf: line 2: subscribe needs STREAM DEVICE"},
        BadFile{"a control character", "[osc]\naddress = /x\n# \n" "\x01",
                "room.conf: line 4: expected KEY = VALUE, got \"\x01\""}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character of
        // what becomes '_'. For example, "key before a section" becomes "key_before_a_section".
        // The cast to unsigned char keeps isalnum defined for bytes above 127.
        std::string n;
        for (char c : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

TEST(BridgeConfig, OptionsOverrideTheFileGivenBeforeThem) {
    // mkstemp replaces the XXXXXX in place and opens a new file, so path then names the file that
    // is written below.
    char path[] = "/tmp/kestrane-bridge-conf-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "[mqtt]\nbroker = a.example:1884\nsite = room-a\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    bool help = false;
    Parsed p = ParseArguments({"--config", path, "--site", "room-b", "--osc", "127.0.0.1:9000 rate=10",
                               "--subscribe", "gesture", "Ring-A1"},
                              help);
    ::unlink(path);
    // The file was unlinked before this first assertion, so a failing check leaves nothing behind
    // in /tmp.
    ASSERT_EQ(p.error, "");
    // "a.example:1884" splits at the colon into host and port. The file's site room-a gives way to
    // --site room-b, which comes after --config on the command line.
    EXPECT_EQ(p.config.mqttHost, "a.example");
    EXPECT_EQ(p.config.mqttPort, 1884);
    EXPECT_EQ(p.config.site, "room-b");
    ASSERT_EQ(p.config.oscTargets.size(), 1u);
    EXPECT_EQ(p.config.oscTargets[0].rate, 10);
    ASSERT_EQ(p.config.subscribe.size(), 1u);
    // --subscribe consumes two words, the stream and then the device.
    EXPECT_EQ(p.config.subscribe[0].characteristic, kc::GestureCharacteristic);

    // A failure names its source first: the file path for an unreadable file, the option for a bad
    // or missing value.
    EXPECT_EQ(ParseArguments({"--config", "/nonexistent/bridge.conf"}, help).error,
              "/nonexistent/bridge.conf: cannot read the file");
    EXPECT_EQ(ParseArguments({"--site"}, help).error, "--site: needs a value");
    // Port 0 fails the same 1 to 65535 check that the file's ports go through.
    EXPECT_EQ(ParseArguments({"--mqtt", "host:0"}, help).error, "--mqtt: \"0\" is not a port (1 to 65535)");
}

// SafeSegment turns each byte that cannot stand in an OSC address part or MQTT topic level into
// '_', and changed reports whether the result differs from the name.
TEST(BridgeNames, DeviceNamesBecomeOneAddressPartOrTopicLevel) {
    struct Case {
        std::string name, segment;
        bool changed;
    } cases[] = {
        {"Ring-A1", "Ring-A1", false},
        {"Ring A1", "Ring_A1", true},
        {"room/#/+", "room____", true},     // MQTT wildcards and level separators
        {"a*b?c[d]{e},f", "a_b_c_d__e__f", true},  // OSC pattern characters
        {"", "_", true},
        {"..", "_..", true},
        {std::string("caf\xc3\xa9", 5), "caf__", true},
        {std::string(100, 'x'), std::string(64, 'x'), true},
    };
    // Traced cases: the two UTF-8 bytes of é each become '_', so the five bytes of "café" give
    // "caf__". An empty name becomes "_". ".." gains a leading '_' even though its characters are
    // allowed. A name of 100 'x' is cut to 64 and counts as changed.
    for (const auto& c : cases) {
        bool changed = false;
        // The name is streamed after each failure so that the case that failed can be told apart.
        EXPECT_EQ(SafeSegment(c.name, &changed), c.segment) << c.name;
        EXPECT_EQ(changed, c.changed) << c.name;
    }
}

// The framed stream's messages as the service would send them.
kc::Device Dev(std::uint16_t index, const std::string& address, bool connected, const std::string& name) {
    return {index, address, connected, name};
}

kc::Notification Note(std::uint16_t index, std::uint16_t characteristic, std::vector<std::uint8_t> raw) {
    kc::Notification n;
    n.Index = index;
    n.Characteristic = characteristic;
    n.Raw = raw;
    // Decoded comes from the client library's own DecoderValue on the raw bytes, as a streamed
    // notification would carry it. TimestampUs is fixed at 2,000,000 so that the wall stamp below
    // can be traced.
    n.Decoded = kc::DecodeValue(characteristic, raw);
    n.TimestampUs = 2'000'000;
    return n;
}

std::vector<std::string> EventsOf(const Batch& b) {
    std::vector<std::string> out;
    // Each event is reduced to "segment what", using the sanitised segment rather than the device
    // name, as "Ring_B2 connected" shows.
    for (const auto& e : b.events) out.push_back(e.device.segment + " " + e.what);
    return out;
}

TEST(BridgeTracker, FollowsTheTableThroughLinksAndAReconnect) {
    std::ostringstream log;
    Tracker t(log);
    kc::Hello hello;
    hello.ClockBaseUs = 1'000'000;
    hello.WallTimeUs = 1'700'000'000'000'000;
    hello.Devices = {Dev(0, "c0ffee00a1b2", true, "Ring-A1"), Dev(1, "c0ffee00a1b3", true, "Ring B2"),
                     Dev(kc::NoIndex, "c0ffee00a1b4", false, "Spare")};
    Batch start;
    // Start reports only the two connected devices; Spare, with NoIndex and not connected, gives
    // no event. The log must say that "Ring B2" is sent as "Ring_B2".
    t.Start(hello, start);
    EXPECT_EQ(EventsOf(start), (std::vector<std::string>{"Ring-A1 connected", "Ring_B2 connected"}));
    EXPECT_NE(log.str().find("\"Ring B2\" is not a valid OSC address part or MQTT topic level; sent as \"Ring_B2\""),
              std::string::npos)
        << log.str();

    Batch values;
    // The twelve bytes are read as six little-endian signed 16-bit values, as the expected numbers
    // show: 0xf6,0xff gives -10 and 0x4c,0xff gives -180.
    t.Take(Note(1, kc::Pose6DCharacteristic, {10, 0, 0xf6, 0xff, 100, 0, 180, 0, 0x4c, 0xff, 0, 0}), values);
    t.Take(Note(7, kc::ButtonCharacteristic, {1}), values);  // an index no table has
    t.Take(Note(0, 0x0299, {1, 2, 3}), values);
    // Only two samples come out: the index-7 notification yields none, while the unknown
    // characteristic 0x0299 still yields an undecoded sample.
    ASSERT_EQ(values.samples.size(), 2u);
    EXPECT_EQ(values.samples[0].numbers, (std::vector<int>{10, -10, 100, 180, -180, 0}));
    // The wall stamp is WallTimeUs plus the time since ClockBaseUs: 1'700'000'000'000'000 +
    // (2'000'000 - 1'000'000) = 1'700'000'001'000'000.
    EXPECT_EQ(values.samples[0].wallUs, 1'700'000'001'000'000);
    // A characteristic without a known stream is named by its code in hex.
    EXPECT_EQ(values.samples[1].stream, "0x0299");
    EXPECT_FALSE(values.samples[1].decoded);
    // Unknown() counts exactly one after these three notifications.
    EXPECT_EQ(t.Unknown(), 1u);

    kc::DeviceEvent drop;
    drop.Kind = kc::EventKind::Disconnected;
    drop.Index = 1;
    drop.About = Dev(1, "c0ffee00a1b3", false, "Ring B2");
    Batch b1;
    t.Take(drop, b1);
    t.Take(drop, b1);  // told once
    EXPECT_EQ(EventsOf(b1), (std::vector<std::string>{"Ring_B2 disconnected"}));

    // A reconnect: Ring-A1 goes, Spare joins at index 0, Ring B2 comes back at 1.
    kc::DeviceEvent rebuilt;
    rebuilt.Kind = kc::EventKind::ListRebuilt;
    rebuilt.Index = kc::NoIndex;
    rebuilt.Devices = {Dev(0, "c0ffee00a1b4", true, "Spare"), Dev(1, "c0ffee00a1b3", true, "Ring B2")};
    Batch b2;
    // Ring-A1's disconnection comes in the batch before Spare's connection. Ring B2, which was
    // already reported disconnected, is reported connected again.
    t.Take(rebuilt, b2);
    EXPECT_EQ(EventsOf(b2),
              (std::vector<std::string>{"Ring-A1 disconnected", "Spare connected", "Ring_B2 connected"}));
    auto table = t.Table();
    ASSERT_EQ(table.size(), 2u);
    // The table now follows the rebuilt list, not the hello.
    EXPECT_EQ(table[0].name, "Spare");
}

TEST(BridgeOsc, ButtonsAndGesturesGoOnChangeAndMotionEveryTime) {
    // The template has no {site}, so the site given here does not appear in the addresses.
    OscMapper mapper("/kestrane/{name}/{stream}", "room-a");
    DeviceInfo d{0, "c0ffee00a1b2", true, "Ring-A1", "Ring-A1"};
    auto sample = [&](std::uint16_t c, std::vector<int> numbers) {
        Sample s;
        s.device = d;
        s.characteristic = c;
        s.stream = StreamName(c);
        s.numbers = numbers;
        s.decoded = true;
        return s;
    };
    Batch b;
    b.samples = {sample(kc::ButtonCharacteristic, {1}),  sample(kc::ButtonCharacteristic, {1}),
                 sample(kc::Point2DCharacteristic, {3, 4}), sample(kc::Point2DCharacteristic, {3, 4}),
                 sample(kc::GestureCharacteristic, {5}), sample(kc::ButtonCharacteristic, {0}),
                 sample(kc::GestureCharacteristic, {5})};
    b.events = {{d, "battery", 87}};
    std::vector<OscMessage> continuous, always;
    // Map fills always with events and on-change values such as button and gesture, and fills
    // continuous with motion such as point2d.
    mapper.Map(b, continuous, always);
    std::vector<std::string> got;
    // always is read first, so the expected list puts the battery event and the on-change values
    // before both point2d messages.
    for (const auto* list : {&always, &continuous})
        for (const auto& m : *list) {
            std::string line = m.address + " " + m.types;
            for (int v : m.ints) line += " " + std::to_string(v);
            got.push_back(line);
        }
    // The repeated button 1 and the repeated gesture 5 are dropped as unchanged, while both
    // identical point2d samples go out. The type tag string has one 'i' per number.
    EXPECT_EQ(got, (std::vector<std::string>{"/kestrane/Ring-A1/battery i 87", "/kestrane/Ring-A1/button i 1",
                                             "/kestrane/Ring-A1/gesture i 5", "/kestrane/Ring-A1/button i 0",
                                             "/kestrane/Ring-A1/point2d ii 3 4", "/kestrane/Ring-A1/point2d ii 3 4"}));
}

TEST(BridgeMqtt, PayloadsCarryTheValuesAndTheirStamps) {
    Sample s;
    s.characteristic = kc::Pose6DCharacteristic;
    s.numbers = {10, -10, 100, 180, -180, 0};
    s.decoded = true;
    s.sequence = 9;
    s.monotonicUs = 5;
    s.wallUs = 6;
    // Parsed JSON is compared so key order does not matter. Pose6D numbers become x, y, z, yaw,
    // pitch and roll; sequence becomes seq, monotonicUs becomes t_us and wallUs becomes wall_us.
    EXPECT_EQ(nlohmann::json::parse(ValuePayload(s)),
              nlohmann::json::parse(R"({"x":10,"y":-10,"z":100,"yaw":180,"pitch":-180,"roll":0,"seq":9,"t_us":5,"wall_us":6})"));
    s.characteristic = 0x0300;
    s.decoded = false;
    s.raw = {0xde, 0xad};
    // An undecoded sample carries its raw bytes as lowercase hex, so {0xde, 0xad} becomes "dead".
    EXPECT_EQ(nlohmann::json::parse(ValuePayload(s))["raw"], "dead");
    // Bytes of a name that are not UTF-8 do not stop the table.
    DeviceInfo bad{0, "c0ffee00a1b2", true, std::string("R\xff", 2), "R_"};
    // The entry's topic is the segment "R_", not the raw name.
    EXPECT_NE(TablePayload({bad}).find("\"topic\":\"R_\""), std::string::npos);
}

}  // namespace
}  // namespace kestrane::bridge
