// The recording format on its own: what the monitor writes reads back as the
// same frames, and a damaged file is refused whole, at its first bad line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrane/client.h"
#include "recording.h"

namespace {

namespace kc = kestrane::client;
namespace rec = kestrane::recording;

// Every recording here opens with this hello, and Parse refuses a text whose first line is
// anything else. Its one device is listed at index 0.
const std::string Hello =
    R"({"type":"hello","t_us":1000,"version":1,"devices":[{"index":0,"address":"c0ffee00a1b2","connected":true,"name":"Ring-A1"}]})";
// One notification line at time t. char, value and address default to well-formed text, so each
// damaged case below can spoil a single field and leave the rest valid.
std::string Note(std::uint64_t t, const std::string& value, const std::string& c = "0205",
                 const std::string& address = "c0ffee00a1b2") {
    return R"({"type":"notification","t_us":)" + std::to_string(t) + R"(,"seq":1,"index":0,"address":")" + address +
           R"(","name":"Ring-A1","char":")" + c + R"(","value":")" + value + R"("})";
}

TEST(ARecording, ReadsBackTheFramesTheMonitorWrote) {
    // One framed message as the monitor receives it; the fields it decodes to are the ones checked
    // below.
    std::vector<std::uint8_t> bytes{2, 0, 19, 0, 0, 0,  7, 0, 0, 0,  0x40, 0x42, 0x0f, 0, 0, 0, 0, 0,
                                    1, 0, 0x07, 0x02, 1, 0, 0x2a};
    kc::FrameDecoder decoder;
    decoder.Feed(bytes.data(), bytes.size());
    auto message = decoder.Next();
    ASSERT_TRUE(message);
    // Line resolves the frame's index through this table, so the address recorded is the one
    // listed under index 1 now.
    std::vector<kc::Device> table{{0, "c0ffee00a1b2", false, "Ring-A1"}, {1, "c0ffee00a1b3", true, "Ring B 2"}};
    // Hello, the frame's line, then a line from OtherLine. Only the frame's line becomes a frame,
    // so exactly one comes back.
    std::string text = Hello + "\n" + rec::Line(bytes, *message, table) + "\n" + rec::OtherLine({9, 0, 0, 0, 0, 0}, 9) + "\n";
    auto parsed = rec::Parse(text);
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.frames.size(), 1u);
    const auto& f = parsed.frames[0];
    // Index 1 is the connected device of the table, not the one that was index 0 before.
    EXPECT_EQ(f.device, "c0ffee00a1b3");
    // The time comes from the frame itself, not from the hello's t_us of 1000.
    EXPECT_EQ(f.atUs, 1000000u);
    EXPECT_EQ(f.characteristic, kc::ButtonCharacteristic);
    EXPECT_EQ(f.value, std::vector<std::uint8_t>{0x2a});
    // Lines count from 1 at the hello, so the frame's line is 2.
    EXPECT_EQ(f.line, 2u);
    // The line also keeps the frame's bytes as hex under "raw", beginning with its first six
    // bytes.
    EXPECT_NE(text.find(R"("raw":"020013000000)"), std::string::npos);
}

struct Damaged {
    const char* what;
    std::string text;
    std::string error;  // how the refusal begins
};

TEST(ARecording, IsRefusedWholeAtItsFirstBadLine) {
    const std::string good = Hello + "\n" + Note(2000, "01") + "\n";
    // The cut case ends without a newline, so it is reported as truncated rather than as bad JSON.
    // A value of one hex digit is not whole bytes.
    const Damaged cases[] = {
        {"empty", "", "line 1: empty recording"},
        {"not beginning with a hello", Note(2000, "01") + "\n", "line 1: a recording begins with the stream's hello"},
        {"a line that is not JSON", good + "{\"type\": nonsense\n" + Note(3000, "02") + "\n", "line 3: not a JSON object"},
        {"cut inside its last line", good + Note(3000, "02").substr(0, 40), "line 3: cut short (the recording is truncated)"},
        {"a timestamp going back", good + Note(1500, "02") + "\n", "line 3: timestamp goes back in time"},
        {"a type it does not know", good + R"({"type":"gossip","t_us":3000})" "\n", "line 3: unknown type \"gossip\""},
        {"no timestamp", good + R"({"type":"event"})" "\n", "line 3: no \"t_us\" timestamp"},
        {"a characteristic that is not hex", good + Note(3000, "02", "02x5") + "\n", "line 3: \"char\" is not 4 hex digits"},
        {"a value that is not hex", good + Note(3000, "0") + "\n", "line 3: \"value\" is not hex bytes"},
        {"a bad address", good + Note(3000, "02", "0205", "c0ffee") + "\n", "line 3: \"address\" is not 12 hex digits"},
    };
    for (const auto& c : cases) {
        auto parsed = rec::Parse(c.text);
        // Only the expected prefix is compared, so detail after it may vary. An empty error is
        // shorter than any expected text and fails.
        EXPECT_EQ(parsed.error.substr(0, c.error.size()), c.error) << c.what << ": " << parsed.error;
        EXPECT_TRUE(parsed.frames.empty()) << c.what;
    }
    // Control: the good lines alone give one frame, so each refusal above comes from the line
    // added to them.
    EXPECT_EQ(rec::Parse(good).frames.size(), 1u);
}

}  // namespace
