// A recording of the framed stream: one JSON object a line, one line a
// message (docs/protocol.md, "Recording a session"). The monitor writes it;
// the device simulator tool reads it back to replay the notifications.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrane/client.h"

namespace kestrane::recording {

// Lower-case hex, two digits a byte, `gap` between bytes.
std::string Hex(const std::vector<std::uint8_t>& bytes, const char* gap = "");
// What a device event is called in a recording and on the dashboard; "other"
// for a kind this reader does not know.
const char* EventName(client::EventKind kind);

// The line for one message (its bytes as they came, header included; the
// device table as it stood when the message came). No line end.
std::string Line(const std::vector<std::uint8_t>& bytes, const client::Message& message,
                 const std::vector<client::Device>& table);
// The line for a message of a type this reader does not know.
std::string OtherLine(const std::vector<std::uint8_t>& bytes, std::uint16_t type);

// A notification to send again.
struct Frame {
    std::size_t line = 0;     // where it stands in the file, from 1
    std::uint64_t atUs = 0;   // the service's timestamp
    std::string device;       // address, or the name when the address is unknown
    std::uint16_t characteristic = 0;
    std::vector<std::uint8_t> value;
};

struct Parsed {
    std::vector<Frame> frames;
    std::string error;  // "line N: ..." when the file is not a whole recording
};

// Checks every line before anything is used: a recording with one bad line
// gives no frames at all.
Parsed Parse(const std::string& text);

}  // namespace kestrane::recording
