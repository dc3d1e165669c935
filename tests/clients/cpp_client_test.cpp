// The C++ client library: its decoder on bytes a later version may send, and
// the whole library against the running service on simulated devices.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrane/client.h"
#include "programs.h"

namespace kestrane::e2e {
namespace {

namespace kc = kestrane::client;

// Appends v little-endian, low byte first, as exactly size bytes, and drops any higher bits;
// Put(out, 0x0102, 2) appends 02 01.
void Put(std::string& out, std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Frames a body as a 2-byte type, then a 4-byte body length, then the body itself. Message(9, "a
// later type") gives the header 09 00 0c 00 00 00 followed by the 12 text bytes.
std::string Message(std::uint16_t type, const std::string& body) {
    std::string out;
    Put(out, type, 2);
    Put(out, body.size(), 4);
    return out + body;
}

// Every record in the stream carries bytes past the fields a version-one reader knows, and one
// whole message has a type it does not know. Only the known parts may come out, whatever the sizes
// of the pieces the bytes arrive in.
TEST(AVersionOneReader, SkipsUnknownTypesAndFieldsItDoesNotKnowInAnySplit) {
    std::string entry;
    // The entry size counts the bytes after the size field: 10 fixed (2 of index, 6 of address,
    // then the 01 and 02 ahead of the name), 2 of name and 3 trailing ("new"), so 15.
    Put(entry, 10 + 2 + 3, 2);
    Put(entry, 0, 2);
    entry += std::string("\xc0\xff\xee\x00\xa1\xb2", 6) + "\x01\x02" "AB" "new";
    std::string hello;
    // Version 2, clock base 5 and wall time 6 (8 bytes each), then a count of 1 entry; the
    // trailing text must be ignored.
    Put(hello, 2, 2);
    Put(hello, 5, 8);
    Put(hello, 6, 8);
    Put(hello, 1, 2);
    hello += entry + "later hello fields";
    std::string notification;
    // Sequence 7, timestamp 1000, index 1, the characteristic, then a value length of 12 for six
    // 2-byte values. The "xtra" that follows lies outside that length.
    Put(notification, 7, 4);
    Put(notification, 1000, 8);
    Put(notification, 1, 2);
    Put(notification, kc::Pose6DCharacteristic, 2);
    Put(notification, 12, 2);
    // The cast to uint16 gives the two's-complement bytes, so -2 is sent as fe ff and must decode
    // back to -2.
    for (int v : {1, -2, 3, -4, 5, -6}) Put(notification, static_cast<std::uint16_t>(v), 2);
    notification += "xtra";
    std::string event;
    // Sequence 8, timestamp 2000, kind 99, index 1, then fields the reader has no layout for.
    Put(event, 8, 4);
    Put(event, 2000, 8);
    Put(event, 99, 2);  // an event kind of a later version
    Put(event, 1, 2);
    event += "its own fields";
    // The type-9 message sits between known ones, so the decoder has to skip exactly its stated
    // length to stay in step.
    const std::string stream = Message(1, hello) + Message(9, "a later type") + Message(2, notification) +
                               Message(3, event);

    // Pieces of 1 byte split every field. Pieces of 7 cut headers and bodies at odd places. The
    // whole stream at once checks that several messages are taken from one feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        kc::FrameDecoder decoder;
        std::vector<kc::Message> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // The min shortens the last piece; with 7-byte pieces the final feed is whatever is
            // left over.
            decoder.Feed(stream.data() + at, std::min(piece, stream.size() - at));
            while (auto m = decoder.Next()) got.push_back(*m);
        }
        // Three, not four: the type-9 message yields nothing.
        ASSERT_EQ(got.size(), 3u) << "pieces of " << piece;
        const auto& h = std::get<kc::Hello>(got[0]);
        EXPECT_EQ(std::make_tuple(h.Version, h.ClockBaseUs, h.WallTimeUs), std::make_tuple(2, 5u, 6));
        ASSERT_EQ(h.Devices.size(), 1u);
        // The address comes back as lowercase hex of the six bytes in the order they were sent.
        EXPECT_EQ(std::make_tuple(h.Devices[0].Index, h.Devices[0].Address, h.Devices[0].Connected, h.Devices[0].Name),
                  std::make_tuple(0, std::string("c0ffee00a1b2"), true, std::string("AB")));
        const auto& n = std::get<kc::Notification>(got[1]);
        EXPECT_EQ(std::make_tuple(n.Sequence, n.TimestampUs, n.Index, n.Characteristic),
                  std::make_tuple(7u, 1000u, 1, kc::Pose6DCharacteristic));
        const auto& pose = std::get<kc::Pose6D>(n.Decoded);
        EXPECT_EQ(std::make_tuple(pose.X, pose.Y, pose.Z, pose.Yaw, pose.Pitch, pose.Roll),
                  std::make_tuple(1, -2, 3, -4, 5, -6));
        const auto& e = std::get<kc::DeviceEvent>(got[2]);
        // The unknown kind survives as its raw number, 99, and the common fields are still read.
        EXPECT_EQ(std::make_tuple(e.Sequence, static_cast<int>(e.Kind), e.Index), std::make_tuple(8u, 99, 1));
    }
}

// The frame header covers the whole 19-byte body, so the decoder holds a complete message. The
// shortfall lies inside it, and Next must throw rather than wait for more bytes.
TEST(AVersionOneReader, RefusesABodyThatEndsInsideItsFields) {
    std::string notification;
    Put(notification, 1, 4);
    Put(notification, 0, 8);
    Put(notification, 0, 2);
    Put(notification, 0, 2);
    Put(notification, 50, 2);  // says 50 value bytes, carries 1
    notification += "x";
    std::string stream = Message(2, notification);
    kc::FrameDecoder decoder;
    decoder.Feed(stream.data(), stream.size());
    EXPECT_THROW(decoder.Next(), kc::Error);
}

using json = nlohmann::json;

// Two lowercase digits per byte, high nibble first; {0x0a, 0xff} gives "0aff".
std::string HexOf(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// The keys and layout must match those in the shared vector file, since results are compared as
// JSON.
json DeviceJson(const kc::Device& d) {
    return {{"index", d.Index}, {"address", d.Address}, {"connected", d.Connected}, {"name", d.Name}};
}

// Tries each decoded alternative in turn; anything else is shown as the raw bytes in hex.
json ValueJson(const kc::Value& value) {
    if (const auto* p = std::get_if<kc::Pose6D>(&value)) return {{"pose6d", {p->X, p->Y, p->Z, p->Yaw, p->Pitch, p->Roll}}};
    if (const auto* p = std::get_if<kc::Point2D>(&value)) return {{"point2d", {p->X, p->Y}}};
    if (const auto* b = std::get_if<kc::Button>(&value)) return {{"button", b->State}};
    if (const auto* g = std::get_if<kc::Gesture>(&value)) return {{"gesture", g->Code}};
    return {{"raw", HexOf(std::get<std::vector<std::uint8_t>>(value))}};
}

// A decoded message in the shared vectors' own terms.
json Plain(const kc::Message& m) {
    // A Hello lists its devices in the order the decoder gave them.
    if (const auto* h = std::get_if<kc::Hello>(&m)) {
        json devices = json::array();
        for (const auto& d : h->Devices) devices.push_back(DeviceJson(d));
        return {{"type", "hello"}, {"version", h->Version}, {"clock_base_us", h->ClockBaseUs},
                {"wall_time_us", h->WallTimeUs}, {"devices", devices}};
    }
    if (const auto* n = std::get_if<kc::Notification>(&m)) {
        return {{"type", "notification"}, {"sequence", n->Sequence}, {"timestamp_us", n->TimestampUs},
                {"index", n->Index}, {"characteristic", n->Characteristic}, {"raw", HexOf(n->Raw)},
                {"value", ValueJson(n->Decoded)}};
    }
    // Anything that is neither a Hello nor a Notification is taken to be a DeviceEvent.
    const auto& e = std::get<kc::DeviceEvent>(m);
    // The kind is written as an integer, so kinds the client has no name for, such as 99, still
    // compare.
    json out{{"type", "event"}, {"sequence", e.Sequence}, {"timestamp_us", e.TimestampUs},
             {"event", static_cast<int>(e.Kind)}, {"index", e.Index}};
    switch (e.Kind) {
        case kc::EventKind::Connected:
        case kc::EventKind::Disconnected:
        // An absent About is written as null rather than leaving the key out.
        case kc::EventKind::Reconnected: out["device"] = e.About ? DeviceJson(*e.About) : json(nullptr); break;
        case kc::EventKind::ListRebuilt: {
            json devices = json::array();
            for (const auto& d : e.Devices) devices.push_back(DeviceJson(d));
            out["devices"] = devices;
            break;
        }
        case kc::EventKind::FirmwareProgress:
            out["image"] = e.Image;
            out["sent"] = e.Sent;
            out["size"] = e.Size;
            break;
        case kc::EventKind::FirmwareEnd: out["succeeded"] = e.Succeeded; break;
        // Other kinds, unknown ones included, carry only the common fields.
        default: break;
    }
    return out;
}

// Reads two hex digits at a time; an odd trailing digit is dropped by the i + 1 < size bound, and
// "0aff" gives bytes 0a ff.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Each case joins its byte parts into one stream and expects both the listed messages and the
// listed error, or null when there is none.
TEST(TheSharedVectors, DecodeAsWrittenWhateverPiecesTheBytesComeIn) {
    std::ifstream file(KESTRANE_SOURCE_DIR "/clients/vectors/framed-stream.json");
    ASSERT_TRUE(file) << "clients/vectors/framed-stream.json";
    const json cases = json::parse(file)["cases"];
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        std::string stream;
        for (const auto& part : c["bytes"]) stream += FromHex(part.get<std::string>());
        // The max keeps the piece at least 1, so an empty stream cannot make the loop below step
        // by 0.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::max<std::size_t>(1, stream.size())}) {
            kc::FrameDecoder decoder;
            json got = json::array();
            // Stays null unless decoding throws, to match a case whose error is null.
            json error = nullptr;
            try {
                for (std::size_t at = 0; at < stream.size(); at += piece) {
                    decoder.Feed(stream.data() + at, std::min(piece, stream.size() - at));
                    while (auto m = decoder.Next()) got.push_back(Plain(*m));
                }
            } catch (const kc::Error& e) {
                // Decoding stops at the first error, but the messages already decoded stay in got
                // and are compared as well.
                error = e.what();
            }
            EXPECT_EQ(got, c["messages"]) << c["name"] << ", pieces of " << piece;
            EXPECT_EQ(error, c["error"]) << c["name"] << ", pieces of " << piece;
        }
    }
}

// With a value size of 1, each legacy frame is one value byte followed by a 2-byte little-endian
// index. So 05 00 00 is index 0 value 05, 06 01 00 is index 1, and the lone 07 is too short.
TEST(LegacyFrames, AreTakenWholeWhenTheirSizeIsKnown) {
    std::vector<std::uint8_t> pending{0x05, 0, 0, 0x06, 1, 0, 0x07};
    // pending is consumed in place; the incomplete tail is left in it for the next call.
    auto frames = kc::TakeLegacyFrames(pending, 1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Index, 0);
    EXPECT_EQ(frames[0].Value, std::vector<std::uint8_t>{0x05});
    EXPECT_EQ(frames[1].Index, 1);
    EXPECT_EQ(pending, std::vector<std::uint8_t>{0x07});
}

// Each test gets a service installed and started, with two simulated devices whose battery levels
// the tests read back.
class ClientLibrary : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        TakeFixedPorts();
        WriteDevices(R"({"devices": [
            {"name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard", "battery": 87,
             "otaInfo": "0000000000000201"},
            {"name": "Ring-B2", "address": "c0ffee00a1b3", "layout": "standard", "battery": 42}]})");
        // The service is installed and then started, and both must succeed before any client
        // connects.
        ASSERT_EQ(Service({"-install"}).status, 0);
        ASSERT_EQ(Sc({"start", "KestraneService"}).status, 0);
        Client framed(20002);  // waits until the listener is up
        ASSERT_TRUE(framed.Connected());
    }
};

TEST_F(ClientLibrary, ReadsBatteryFirmwareInformationAndNamesOfEachDevice) {
    kc::Service service;
    EXPECT_EQ(service.BatteryLevel("Ring-A1"), 87u);
    EXPECT_EQ(service.BatteryLevel("Ring-B2"), 42u);
    EXPECT_EQ(service.FirmwareInfo("Ring-A1"), 0x0102u);
    EXPECT_EQ(service.DeviceNames(), (std::vector<std::string>{"Ring-A1", "Ring-B2"}));
    kc::FramedStream stream;
    // The Hello lists devices in the order of the devices file, so index 1 is Ring-B2.
    ASSERT_EQ(stream.GetHello().Devices.size(), 2u);
    EXPECT_EQ(stream.GetHello().Devices[1].Address, "c0ffee00a1b3");
    EXPECT_THROW(service.Control(7), kc::Error);  // not a code a service accepts
}

// Next returning nothing and Receive returning empty mean only a timeout until Closed says
// otherwise.
TEST_F(ClientLibrary, TellsAQuietStreamFromOneTheServiceClosed) {
    kc::FramedStream stream;
    kc::LegacyStream legacy;
    EXPECT_FALSE(stream.Next(std::chrono::milliseconds(100)));
    EXPECT_TRUE(legacy.Receive(std::chrono::milliseconds(100)).empty());
    EXPECT_FALSE(stream.Closed());
    EXPECT_FALSE(legacy.Closed());
    // After the stop, each stream is polled until it reports Closed, with both sharing one
    // 10-second deadline.
    ASSERT_EQ(Sc({"stop", "KestraneService"}).status, 0);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!stream.Closed() && Clock::now() < deadline) stream.Next(std::chrono::milliseconds(200));
    while (!legacy.Closed() && Clock::now() < deadline) legacy.Receive(std::chrono::milliseconds(200));
    EXPECT_TRUE(stream.Closed());
    EXPECT_TRUE(legacy.Closed());
}

// 3 rounds times 2 devices times 2 characteristics give 12 notifications, which must all come back
// attributed to the right device.
TEST_F(ClientLibrary, TellsApartEveryFrameOfTwoStreamsOfTwoDevices) {
    kc::Service service;
    kc::FramedStream stream;
    kc::LegacyStream legacy;
    const std::vector<std::string> devices{"Ring-A1", "Ring-B2"};
    for (const auto& d : devices) {
        service.Subscribe(d, kc::Pose6DCharacteristic);
        service.Subscribe(d, kc::ButtonCharacteristic);
    }
    // (index, characteristic, value bytes) as sent, per device in order.
    std::map<int, std::vector<std::tuple<int, int, std::string>>> sent, got;
    for (int round = 0; round < 3; ++round) {
        for (int index = 0; index < 2; ++index) {
            std::string pose;
            // The values carry the device and round so every pose differs; device 1 in round 2
            // sends 1, 2, -2, 100, -7, 7.
            for (int v : {index, round, -round, 100 * index, -7, 7}) Put(pose, static_cast<std::uint16_t>(v), 2);
            std::string hexPose;
            char two[3];
            for (unsigned char c : pose) {
                std::snprintf(two, sizeof two, "%02x", c);
                hexPose += two;
            }
            // The simulator takes the value as hex text, two digits per byte.
            ASSERT_EQ(Blesim({"notify", devices[index], "0205", hexPose}).status, 0);
            // The button byte is round + 10 * index: 0 to 2 for Ring-A1, 10 to 12 for Ring-B2.
            std::snprintf(two, sizeof two, "%02x", round + 10 * index);
            ASSERT_EQ(Blesim({"notify", devices[index], "0207", two}).status, 0);
            sent[index].emplace_back(index, kc::Pose6DCharacteristic, pose);
            sent[index].emplace_back(index, kc::ButtonCharacteristic, std::string(1, static_cast<char>(round + 10 * index)));
        }
    }
    // 0 means no notification has been seen yet, so the first sequence number is taken as it is
    // and each later one must follow by exactly 1.
    std::uint32_t previous = 0;
    for (std::size_t n = 0; n < 12;) {
        auto m = stream.Next(std::chrono::seconds(5));
        ASSERT_TRUE(m) << "after " << n << " notifications";
        const auto* note = std::get_if<kc::Notification>(&*m);
        // Events may be mixed in; they are neither counted nor checked against the sequence.
        if (!note) continue;
        if (previous) {
            EXPECT_EQ(note->Sequence, previous + 1);
        }
        previous = note->Sequence;
        EXPECT_GE(note->TimestampUs, stream.GetHello().ClockBaseUs);
        got[note->Index].emplace_back(note->Index, note->Characteristic, std::string(note->Raw.begin(), note->Raw.end()));
        if (note->Characteristic == kc::ButtonCharacteristic) {
            EXPECT_EQ(std::get<kc::Button>(note->Decoded).State, static_cast<std::uint8_t>(note->Raw[0]));
        }
        ++n;
    }
    // Keyed by device index, the maps check each device's own order and leave the interleaving
    // between devices free.
    EXPECT_EQ(got, sent);
    // The legacy stream carried the same 12 frames (14 and 3 bytes each).
    std::vector<std::uint8_t> bytes;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // 6 pose frames of 14 bytes (12 of value plus 2 of index) and 6 button frames of 3 make 102
    // bytes.
    while (bytes.size() < 6 * (14 + 3) && Clock::now() < deadline) {
        auto more = legacy.Receive(std::chrono::milliseconds(200));
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    EXPECT_EQ(bytes.size(), 6u * (14 + 3));
}

// Ring-A1 leaves at index 0. After the reconnect Ring-B2 must move from index 1 to 0, Ring-A1 is
// reported gone, and the new table holds Ring-B2 alone.
TEST_F(ClientLibrary, SeesAReconnectAsEventsAndANewTable) {
    kc::Service service;
    kc::FramedStream stream;
    ASSERT_EQ(Blesim({"present", "Ring-A1", "off"}).status, 0);
    // The device's going is told at once, before any reconnect.
    std::optional<kc::DeviceEvent> gone;
    // Notifications are skipped; the first event must be the disconnect.
    while (!gone) {
        auto m = stream.Next(std::chrono::seconds(5));
        ASSERT_TRUE(m) << "no event when the device went";
        if (auto* e = std::get_if<kc::DeviceEvent>(&*m)) gone = *e;
    }
    EXPECT_EQ(gone->Kind, kc::EventKind::Disconnected);
    EXPECT_EQ(gone->Index, 0);
    ASSERT_TRUE(gone->About);
    EXPECT_EQ(gone->About->Name, "Ring-A1");
    EXPECT_FALSE(gone->About->Connected);
    service.ReconnectDevices();
    std::vector<kc::DeviceEvent> events;
    // Events are collected up to and including ListRebuilt; exactly three must arrive.
    while (events.empty() || events.back().Kind != kc::EventKind::ListRebuilt) {
        auto m = stream.Next(std::chrono::seconds(5));
        ASSERT_TRUE(m);
        if (auto* e = std::get_if<kc::DeviceEvent>(&*m)) events.push_back(*e);
    }
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].Kind, kc::EventKind::Reconnected);
    EXPECT_EQ(events[0].About->Name, "Ring-B2");
    EXPECT_EQ(events[0].Index, 0);
    EXPECT_EQ(events[1].Kind, kc::EventKind::Disconnected);
    EXPECT_EQ(events[1].About->Name, "Ring-A1");
    ASSERT_EQ(events[2].Devices.size(), 1u);
    EXPECT_EQ(events[2].Devices[0].Name, "Ring-B2");
}

// The next notification within a few seconds, events skipped.
std::optional<kc::Notification> NextNotification(kc::FramedStream& stream,
                                                 std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    // One deadline bounds every wait, so skipped events cannot stretch the total beyond wait.
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        // Each wait gets only the time left until the deadline.
        auto m = stream.Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        // A wait that yields nothing, whether a timeout or a closed stream, ends the search at
        // once.
        if (!m) return std::nullopt;
        if (auto* n = std::get_if<kc::Notification>(&*m)) return *n;
    }
    return std::nullopt;
}

// Skips other messages and events of other kinds. Each wait is up to 5 s with no overall limit, so
// it keeps going for as long as messages arrive.
std::optional<kc::DeviceEvent> NextEvent(kc::FramedStream& stream, kc::EventKind kind) {
    for (;;) {
        auto m = stream.Next(std::chrono::seconds(5));
        if (!m) return std::nullopt;
        if (auto* e = std::get_if<kc::DeviceEvent>(&*m); e && e->Kind == kind) return *e;
    }
}

// The index a notification carries changes with the table, while its address does not.
TEST_F(ClientLibrary, AttributesEachNotificationToItsDeviceAfterAReconnectMovedIt) {
    kc::Service service;
    kc::FramedStream stream;
    service.Subscribe("Ring-B2", kc::ButtonCharacteristic);
    ASSERT_EQ(Blesim({"notify", "Ring-B2", "0207", "01"}).status, 0);
    auto before = NextNotification(stream);
    ASSERT_TRUE(before);
    EXPECT_EQ(std::make_tuple(before->Index, before->Address), std::make_tuple(1, std::string("c0ffee00a1b3")));
    // Ring-A1 goes; after the reconnect Ring-B2 is first.
    ASSERT_EQ(Blesim({"present", "Ring-A1", "off"}).status, 0);
    service.ReconnectDevices();
    // Waiting for the new table ensures the next notification is attributed under it.
    ASSERT_TRUE(NextEvent(stream, kc::EventKind::ListRebuilt));
    ASSERT_EQ(Blesim({"notify", "Ring-B2", "0207", "02"}).status, 0);
    auto after = NextNotification(stream);
    ASSERT_TRUE(after);
    EXPECT_EQ(std::make_tuple(after->Index, after->Address, after->Raw),
              std::make_tuple(0, std::string("c0ffee00a1b3"), std::vector<std::uint8_t>{2}));
}

// A device that returns after a reconnect gets no index. Until the next reconnect it is missing
// from DeviceNames, and any call naming it fails at once.
TEST_F(ClientLibrary, NamesOnlyDevicesWithAnIndexAndRefusesOthersAtOnce) {
    kc::Service service;
    ASSERT_EQ(Blesim({"present", "Ring-A1", "off"}).status, 0);
    service.ReconnectDevices();
    {
        // Back, but with no index until the next reconnect.
        kc::FramedStream stream;
        // Turned back on while the stream is open, so its Connected event is seen with NoIndex.
        ASSERT_EQ(Blesim({"present", "Ring-A1", "on"}).status, 0);
        auto came = NextEvent(stream, kc::EventKind::Connected);
        ASSERT_TRUE(came);
        EXPECT_EQ(came->Index, kc::NoIndex);
    }
    EXPECT_EQ(service.DeviceNames(), std::vector<std::string>{"Ring-B2"});
    // A name that only begins with a known one is refused as well.
    for (std::string name : {"Ring-A1", "Nobody", "Ring-B2-long"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(service.Subscribe(name, kc::ButtonCharacteristic), kc::UnknownDeviceError);
        auto started = Clock::now();
        EXPECT_THROW(service.BatteryLevel(name), kc::UnknownDeviceError);
        // The refusal comes within 2 s, not after a read on the device times out.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    }
}

TEST_F(ClientLibrary, ReportsAFailedReadAsAnErrorNotAValue) {
    kc::Service service;
    // With Ring-B2's link down, reading its battery must raise ReadFailedError rather than return
    // a level.
    ASSERT_EQ(Blesim({"link", "Ring-B2", "down"}).status, 0);
    EXPECT_THROW(service.BatteryLevel("Ring-B2"), kc::ReadFailedError);
}

// The stream outlives the Service, so a notification after the Service's end would still be seen
// if the subscription stayed.
TEST_F(ClientLibrary, UnsubscribesWhatItSubscribedWhenItLeavesItsScope) {
    kc::FramedStream stream;
    {
        kc::Service scoped;
        scoped.Subscribe("Ring-A1", kc::GestureCharacteristic);
        ASSERT_EQ(Blesim({"notify", "Ring-A1", "0208", "05"}).status, 0);
        auto n = NextNotification(stream);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->Raw, std::vector<std::uint8_t>{5});
    }
    ASSERT_EQ(Blesim({"notify", "Ring-A1", "0208", "06"}).status, 0);
    // Within a second nothing arrives, because the subscription ended with scoped.
    EXPECT_FALSE(NextNotification(stream, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace kestrane::e2e
