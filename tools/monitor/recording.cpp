/*
 * Turns client stream messages (the hello, notifications and device events) into one-line JSON
 * records, and parses a text recording of such lines back into timed notification frames. Line
 * picks the record layout by which alternative the message holds and, for notifications, looks up
 * the sender in the given device table so the record carries its address and name. Parse checks
 * each line in turn: the first must be a hello, timestamps may not decrease, and only notification
 * lines become frames. Any failure clears the frames and leaves an error naming the 1-based line.
 */
#include "recording.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace kestrane::recording {
namespace {

using nlohmann::json;
namespace kc = kestrane::client;

// Decodes pairs of hex digits of either case. Odd length or a bad digit returns false, possibly
// with some bytes already in out; empty text returns true with out empty.
bool FromHex(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

json DeviceJson(const kc::Device& d) {
    return {{"index", d.Index}, {"address", d.Address}, {"connected", d.Connected}, {"name", d.Name}};
}

json TableJson(const std::vector<kc::Device>& table) {
    json out = json::array();
    for (const auto& d : table) out.push_back(DeviceJson(d));
    return out;
}

// The device that sent a notification: by the address it carries, else by
// its index, which a device keeps while its link is down.
const kc::Device* Sender(const std::vector<kc::Device>& table, const kc::Notification& n) {
    // An all-zero address counts as no address, so the lookup falls back to the index; a NoIndex
    // notification with no usable address has no sender.
    if (!n.Address.empty() && n.Address != "000000000000") {
        for (const auto& d : table)
            if (d.Address == n.Address) return &d;
    }
    if (n.Index == kc::NoIndex) return nullptr;
    for (const auto& d : table)
        if (d.Index == n.Index) return &d;
    return nullptr;
}

std::string CharText(std::uint16_t c) {
    char text[5];
    // The buffer holds four lowercase digits plus the terminator, e.g. 0x2a37 gives "2a37".
    std::snprintf(text, sizeof text, "%04x", c);
    return text;
}

}  // namespace

// Two lowercase digits per byte, with gap only between bytes: {0x01, 0xab} with ":" gives "01:ab".
std::string Hex(const std::vector<std::uint8_t>& bytes, const char* gap) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += gap;
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

const char* EventName(kc::EventKind kind) {
    switch (kind) {
        case kc::EventKind::Connected: return "connected";
        case kc::EventKind::Disconnected: return "disconnected";
        case kc::EventKind::Reconnected: return "reconnected";
        case kc::EventKind::ListRebuilt: return "list rebuilt";
        case kc::EventKind::FirmwareProgress: return "firmware progress";
        case kc::EventKind::FirmwareEnd: return "firmware end";
    }
    // Reached for any kind the switch does not name.
    return "other";
}

std::string Line(const std::vector<std::uint8_t>& bytes, const kc::Message& message,
                 const std::vector<kc::Device>& table) {
    json j;
    if (const auto* h = std::get_if<kc::Hello>(&message)) {
        j = {{"type", "hello"}, {"t_us", h->ClockBaseUs}, {"wall_us", h->WallTimeUs}, {"version", h->Version},
             {"devices", TableJson(h->Devices)}};
    } else if (const auto* n = std::get_if<kc::Notification>(&message)) {
        const kc::Device* d = Sender(table, *n);
        // Prefers the table's address; without a sender the notification's own address is used,
        // except that an all-zero one becomes empty.
        std::string address = d ? d->Address : n->Address == "000000000000" ? std::string() : n->Address;
        j = {{"type", "notification"}, {"t_us", n->TimestampUs}, {"seq", n->Sequence}, {"index", n->Index},
             {"address", address}, {"name", d ? d->Name : std::string()},
             {"char", CharText(n->Characteristic)}, {"value", Hex(n->Raw)}};
    } else {
        const auto& e = std::get<kc::DeviceEvent>(message);
        // Both the numeric kind and its readable name are written.
        j = {{"type", "event"}, {"t_us", e.TimestampUs}, {"seq", e.Sequence}, {"event", static_cast<int>(e.Kind)},
             {"name", EventName(e.Kind)}, {"index", e.Index}};
        if (e.About) j["device"] = DeviceJson(*e.About);
        if (e.Kind == kc::EventKind::ListRebuilt) j["devices"] = TableJson(e.Devices);
        if (e.Kind == kc::EventKind::FirmwareProgress) {
            j["image"] = e.Image;
            j["sent"] = e.Sent;
            j["size"] = e.Size;
        }
        if (e.Kind == kc::EventKind::FirmwareEnd) j["succeeded"] = e.Succeeded;
    }
    // Every record also keeps the message's original bytes as hex.
    j["raw"] = Hex(bytes);
    return j.dump();
}

// Record for a message type code not handled above; Parse skips these lines.
std::string OtherLine(const std::vector<std::uint8_t>& bytes, std::uint16_t type) {
    return json{{"type", "other"}, {"code", type}, {"raw", Hex(bytes)}}.dump();
}

Parsed Parse(const std::string& text) {
    Parsed out;
    std::uint64_t last = 0;
    std::size_t number = 0;
    // Clears the frames collected so far, sets the error with the current line number and returns
    // a copy of out.
    auto fail = [&](const std::string& why) {
        out.frames.clear();
        out.error = "line " + std::to_string(number) + ": " + why;
        return out;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        ++number;
        std::size_t end = text.find('\n', at);
        bool ended = end != std::string::npos;
        std::string line = text.substr(at, ended ? end - at : std::string::npos);
        at = ended ? end + 1 : text.size();
        json j = json::parse(line, nullptr, false);
        // Only the last line lacks a newline, so a parse failure there is reported as truncation;
        // text ending in a newline yields no empty final line.
        if (j.is_discarded()) return fail(ended ? "not a JSON object" : "cut short (the recording is truncated)");
        if (!j.is_object()) return fail("not a JSON object");
        auto type = j.find("type");
        if (type == j.end() || !type->is_string()) return fail("no \"type\"");
        if (number == 1 && *type != "hello") return fail("a recording begins with the stream's hello");
        // Skipped before the timestamp checks, so "other" lines need no t_us.
        if (*type == "other") continue;  // a message this recorder did not know; nothing to send
        if (*type != "hello" && *type != "notification" && *type != "event")
            return fail("unknown type \"" + type->get<std::string>() + "\"");
        auto t = j.find("t_us");
        if (t == j.end() || !t->is_number_unsigned()) return fail("no \"t_us\" timestamp");
        std::uint64_t now = t->get<std::uint64_t>();
        // Equal timestamps are allowed; the order holds across hello, notification and event lines
        // alike.
        if (now < last) return fail("timestamp goes back in time");
        last = now;
        if (*type != "notification") continue;
        Frame f;
        f.line = number;
        f.atUs = now;
        auto address = j.find("address"), name = j.find("name"), c = j.find("char"), value = j.find("value");
        if (address == j.end() || !address->is_string() || name == j.end() || !name->is_string())
            return fail("no \"address\" and \"name\" of the device");
        std::string a = *address;
        std::vector<std::uint8_t> bytes;
        // The address must be empty or exactly 12 hex digits; bytes serves only as scratch here.
        if (!a.empty() && (a.size() != 12 || !FromHex(a, bytes))) return fail("\"address\" is not 12 hex digits");
        // The device key is the address unless it is empty or all zero, else the name: address
        // "000000000000" with name "band" gives "band".
        f.device = !a.empty() && a != "000000000000" ? a : name->get<std::string>();
        if (f.device.empty()) return fail("the notification names no device");
        if (c == j.end() || !c->is_string() || c->get<std::string>().size() != 4 || !FromHex(*c, bytes))
            return fail("\"char\" is not 4 hex digits");
        // Big-endian: "2a37" decodes to bytes 0x2a, 0x37 and then to 0x2a37.
        f.characteristic = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
        // An empty "value" string is accepted and gives an empty value.
        if (value == j.end() || !value->is_string() || !FromHex(*value, f.value))
            return fail("\"value\" is not hex bytes");
        out.frames.push_back(std::move(f));
    }
    if (number == 0) {
        number = 1;
        return fail("empty recording");
    }
    return out;
}

}  // namespace kestrane::recording
