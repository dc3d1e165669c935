// kestrane-monitor: what the service's devices send, live, from the framed
// stream. A terminal gets a table redrawn in place; anything else gets plain
// lines, once a second; --lines prints each message decoded as it comes. It
// only reads, unless told to subscribe. When it ends (Ctrl-C, --seconds) it
// prints a summary on standard error.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrane/client.h"
#include "platform/host/printable.h"
#include "recording.h"

namespace {

namespace kc = kestrane::client;
using Clock = std::chrono::steady_clock;
using kestrane::recording::Hex;

// Set by Stop on SIGINT, SIGTERM or SIGHUP. The main loop checks it at the start of each turn.
volatile sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

const char* Usage =
    "usage: kestrane-monitor [--lines | --raw] [--record FILE [--overwrite]] [--subscribe STREAM DEVICE]...\n"
    "                        [--battery] [--host ADDRESS] [--port PORT] [--seconds N]\n"
    "  STREAM: pose6d, point2d, button or gesture\n"
    "  --lines      one line per message, decoded; --raw: one line per message, in hex\n"
    "  --record     keeps every message in FILE, which must not exist unless --overwrite\n";

struct Options {
    bool raw = false;
    bool lines = false;
    bool overwrite = false;
    bool battery = false;
    std::string record;
    // Pairs of a characteristic and a device name, in the order given on the command line.
    // Subscriptions are made in that order and undone in that order.
    std::vector<std::pair<std::uint16_t, std::string>> subscribe;
    std::string host = "127.0.0.1";
    std::uint16_t port = kc::FramedPort;
    double seconds = 0;  // 0: until interrupted
};

struct Stream {
    std::string name;
    std::uint16_t characteristic;
};
// Used both ways: to turn a --subscribe stream name into its characteristic, and to name a
// characteristic in the table and in the lines.
const Stream Streams[] = {{"pose6d", kc::Pose6DCharacteristic},
                          {"point2d", kc::Point2DCharacteristic},
                          {"button", kc::ButtonCharacteristic},
                          {"gesture", kc::GestureCharacteristic}};

// A characteristic that is not in Streams prints as four hex digits, for example 0x002a. Eight
// chars hold "0x", four digits and the terminator.
std::string StreamName(std::uint16_t c) {
    for (const auto& s : Streams)
        if (s.characteristic == c) return s.name;
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", c);
    return text;
}

// On false, `error` holds the reason. main prints it, then the usage, and exits with status 2.
bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    std::vector<std::string> a(argv + 1, argv + argc);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Takes the word after the option into `out` and advances i past it. It fails when the
        // option is the last word.
        auto value = [&](std::string& out) {
            if (i + 1 >= a.size()) return error = a[i] + " needs a value", false;
            out = a[++i];
            return true;
        };
        std::string v;
        if (a[i] == "--raw") {
            o.raw = true;
        } else if (a[i] == "--lines") {
            o.lines = true;
        } else if (a[i] == "--overwrite") {
            o.overwrite = true;
        } else if (a[i] == "--battery") {
            o.battery = true;
        } else if (a[i] == "--record") {
            if (!value(o.record)) return false;
        } else if (a[i] == "--host") {
            if (!value(o.host)) return false;
        } else if (a[i] == "--port") {
            if (!value(v)) return false;
            char* end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || p <= 0 || p > 65535) return error = "not a port: " + v, false;
            o.port = static_cast<std::uint16_t>(p);
        } else if (a[i] == "--seconds") {
            if (!value(v)) return false;
            char* end = nullptr;
            o.seconds = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || !(o.seconds > 0)) return error = "not a number of seconds: " + v, false;
        } else if (a[i] == "--subscribe") {
            std::string stream, device;
            if (!value(stream) || !value(device)) return error = "--subscribe needs a stream and a device", false;
            // Lowercases the stream name first, so "Pose6D" and "pose6d" both match.
            std::transform(stream.begin(), stream.end(), stream.begin(), [](unsigned char c) { return std::tolower(c); });
            auto s = std::find_if(std::begin(Streams), std::end(Streams), [&](const Stream& x) { return x.name == stream; });
            if (s == std::end(Streams)) return error = "not a stream: " + stream, false;
            o.subscribe.emplace_back(s->characteristic, device);
        } else {
            return error = "unknown option: " + a[i], false;
        }
    }
    // The two per-message modes cannot be combined. A --overwrite without --record is refused
    // rather than ignored.
    if (o.raw && o.lines) return error = "--raw and --lines are two ways of printing each message: choose one", false;
    if (o.overwrite && o.record.empty()) return error = "--overwrite goes with --record FILE", false;
    return true;
}

// Formats the decoded value when the library decoded one of the four known kinds, and falls back
// to the raw bytes in hex.
std::string ValueText(const kc::Notification& n) {
    char text[128];
    if (const auto* p = std::get_if<kc::Pose6D>(&n.Decoded)) {
        std::snprintf(text, sizeof text, "x=%d y=%d z=%d yaw=%d pitch=%d roll=%d", p->X, p->Y, p->Z, p->Yaw, p->Pitch,
                      p->Roll);
    } else if (const auto* p2 = std::get_if<kc::Point2D>(&n.Decoded)) {
        std::snprintf(text, sizeof text, "x=%d y=%d", p2->X, p2->Y);
    } else if (const auto* b = std::get_if<kc::Button>(&n.Decoded)) {
        std::snprintf(text, sizeof text, "state=%u", b->State);
    } else if (const auto* g = std::get_if<kc::Gesture>(&n.Decoded)) {
        std::snprintf(text, sizeof text, "code=%u", g->Code);
    } else {
        return Hex(n.Raw, " ");
    }
    return text;
}

std::string EventText(const kc::DeviceEvent& e) {
    switch (e.Kind) {
        case kc::EventKind::Connected: return "connected";
        case kc::EventKind::Disconnected: return "disconnected";
        case kc::EventKind::Reconnected: return "reconnected as " + std::to_string(e.Index);
        case kc::EventKind::ListRebuilt: return "list rebuilt: " + std::to_string(e.Devices.size()) + " devices";
        case kc::EventKind::FirmwareProgress:
            return "firmware image " + std::to_string(e.Image) + " " + std::to_string(e.Sent) + "/" +
                   std::to_string(e.Size);
        case kc::EventKind::FirmwareEnd: return e.Succeeded ? "firmware sent" : "firmware failed";
    }
    // Reached only for a Kind that the switch does not list; it prints the kind's number.
    return "event " + std::to_string(static_cast<int>(e.Kind));
}

// What the monitor knows of one device, kept by address (an index may change
// with a reconnect).
// The battery of a device whose read failed (-1: not read).
constexpr long ReadFailed = -2;

// The view survives changes of index and removal from the table, so its rows and battery stay with
// the device.
struct DeviceView {
    kc::Device device;
    std::string state;  // connected, disconnected, or unknown (an index no table holds)
    std::string event;  // the last one about it
    // Three cases: -1 means not read yet (or the last read failed with some other error),
    // ReadFailed means the read failed, and any other value is a percentage.
    long battery = -1;
};

struct Row {
    std::uint64_t frames = 0;
    std::uint64_t gaps = 0;  // sequence jumps seen just before this stream's frames
    std::string last;
    // The time of the stream's first frame. It sets the rate window while the stream is younger
    // than two seconds.
    Clock::time_point first;
    std::deque<Clock::time_point> recent;  // arrivals of the last two seconds
};

// Kept by main and fed with the hello, then with each decoded message. It keeps its own copy of
// the device table, updated by events, and turns all this into the lines of the table and the
// summary.
class Monitor {
public:
    explicit Monitor(const Options& o) : options_(o), started_(Clock::now()) {}

    // Replaces the table and creates or refreshes a view for every device in the hello, marking
    // each connected or disconnected.
    void TakeHello(const kc::Hello& h) {
        version_ = h.Version;
        table_ = h.Devices;
        for (const auto& d : h.Devices) {
            auto& v = devices_[Key(d)];
            v.device = d;
            v.state = d.Connected ? "connected" : "disconnected";
        }
    }

    void Take(const kc::Message& m, Clock::time_point now) {
        ++messages_;
        std::uint32_t sequence = 0;
        if (const auto* n = std::get_if<kc::Notification>(&m)) sequence = n->Sequence;
        // Only notifications and events carry a sequence number. Any other message counts as
        // sequence 0 in the gap check.
        if (const auto* e = std::get_if<kc::DeviceEvent>(&m)) sequence = e->Sequence;
        // Numbers start at 1 after the hello and wrap: what was skipped was lost.
        std::uint32_t jump = sequence - expected_;
        expected_ = sequence + 1;
        // The jump is computed in unsigned 32-bit arithmetic. Expecting 5 and getting 8 gives 3
        // lost in one gap. After 4294967295, expected_ wraps to 0, so a following 0 counts as no
        // jump.
        if (jump) {
            lost_ += jump;
            ++gaps_;
        }
        if (const auto* n = std::get_if<kc::Notification>(&m)) {
            std::string key = KeyOfSender(*n);
            // A row is per sender and characteristic, so one device with two streams gets two
            // rows.
            Row& r = rows_[{key, n->Characteristic}];
            if (!r.frames) r.first = now;
            ++r.frames;
            // A gap is charged to the row whose frame arrived right after it. A gap found on an
            // event is charged to no row.
            if (jump) ++r.gaps;
            r.last = ValueText(*n);
            r.recent.push_back(now);
        } else if (const auto* e = std::get_if<kc::DeviceEvent>(&m)) {
            TakeEvent(*e);
        }
    }

    // The layout is fixed, and main relies on it: a header, then "recording to" if recording, then
    // the column header, then the device rows, then a blank line and the events. Readers that stop
    // at the first empty line never see the events.
    std::vector<std::string> Lines(Clock::time_point now) {
        std::vector<std::string> out;
        char text[512];
        double up = std::chrono::duration<double>(now - started_).count();
        std::snprintf(text, sizeof text, "kestrane-monitor %s:%u v%u up %.0f s, %llu messages, %llu lost in %llu gaps",
                      options_.host.c_str(), options_.port, version_, up, static_cast<unsigned long long>(messages_),
                      static_cast<unsigned long long>(lost_), static_cast<unsigned long long>(gaps_));
        out.push_back(text);
        if (!options_.record.empty()) out.push_back("recording to " + options_.record);
        // The fixed columns take 61 characters; the value, last, gets the rest of
        // the line (a terminal cuts it at its width). Events are listed below.
        std::snprintf(text, sizeof text, "%-12s %-7s %8s %7s %4s %4s %-12s %s", "DEVICE", "STREAM", "RATE", "FRAMES",
                      "GAPS", "BATT", "STATE", "LAST VALUE");
        out.push_back(text);
        for (const auto& key : Order()) {
            DeviceView& v = devices_[key];
            // Prints "85%" for a level, "failed" for ReadFailed, and "-" for not read.
            std::string battery = v.battery >= 0 ? std::to_string(v.battery) + "%" : v.battery == ReadFailed ? "failed" : "-";
            bool any = false;
            for (auto& [rowKey, r] : rows_) {
                if (rowKey.first != key) continue;
                any = true;
                while (!r.recent.empty() && now - r.recent.front() > std::chrono::seconds(2)) r.recent.pop_front();
                // Rate is arrivals in the last two seconds divided by the stream's age, clamped to
                // the range 0.25 to 2 s. Example: 3 frames 0.1 s after the first gives 3 / 0.25 =
                // 12.0/s. Example: 40 frames in the last 2 s of an older stream gives 20.0/s.
                double window = std::min(2.0, std::max(0.25, std::chrono::duration<double>(now - r.first).count()));
                // The %-12.12s and %-7.7s formats cut the name and the stream name to their column
                // widths, so the value column stays aligned.
                std::snprintf(text, sizeof text, "%-12.12s %-7.7s %6.1f/s %7llu %4llu %4s %-12s %s",
                              v.device.Name.c_str(), StreamName(rowKey.second).c_str(), r.recent.size() / window,
                              static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.gaps),
                              battery.c_str(), v.state.c_str(), r.last.c_str());
                out.push_back(text);
            }
            // A device with no frames yet still gets one line, with dashes and zeros in the stream
            // columns.
            if (!any) {
                std::snprintf(text, sizeof text, "%-12.12s %-7s %8s %7s %4s %4s %-12s %s", v.device.Name.c_str(), "-",
                              "-", "0", "0", battery.c_str(), v.state.c_str(), "-");
                out.push_back(text);
            }
        }
        if (!events_.empty()) {
            out.push_back("");
            out.push_back("events:");
            for (const auto& e : events_) out.push_back("  " + e);
        }
        return out;
    }

    // The connected devices' names, for the battery reads.
    std::vector<std::string*> Connected(std::vector<long*>& levels) {
        std::vector<std::string*> names;
        // The pointers go into the map's values, which stay in place while the map only gains
        // entries. main writes each battery level through the levels pointer paired with the name.
        for (auto& [key, v] : devices_)
            if (v.state == "connected") {
                names.push_back(&v.device.Name);
                levels.push_back(&v.battery);
            }
        return names;
    }

    const std::vector<kc::Device>& Table() const { return table_; }

    // The name of the connected device with `index` in the current table.
    std::string NameOfIndex(std::uint16_t index) const {
        for (const auto& d : table_)
            if (d.Connected && d.Index == index) return d.Name;
        // A device that is not connected under this index in the table prints as "#" plus the
        // index, for example "#3".
        return "#" + std::to_string(index);
    }

private:
    static std::string Key(const kc::Device& d) {
        // Devices are keyed by address, except when the address is empty or equals that literal;
        // then the key is "name:" plus the name. The prefixes keep name keys apart from address
        // keys and from the "index:" keys made below.
        return d.Address.empty() || d.Address == "000000000000" ? "name:" + d.Name : d.Address;
    }
    // Rows follow the device, not its link: a notification carries its
    // sender's address, and an index stays the device's while its link is
    // down.
    std::string KeyOfSender(const kc::Notification& n) {
        const bool addressed = !n.Address.empty() && n.Address != "000000000000";
        if (addressed) {
            // A known address maps to the table device's own key, so the frames land on the same
            // view the hello or an event created.
            for (const auto& d : table_)
                if (d.Address == n.Address) return Key(d);
            return n.Address;
        }
        const std::uint16_t index = n.Index;
        // An index is matched only against devices that have one, so NoIndex never matches.
        for (const auto& d : table_)
            if (d.Index != kc::NoIndex && d.Index == index) return Key(d);
        // a device the table does not hold: its index stands for it
        std::string key = "index:" + std::to_string(index);
        // The "#N" name and the unknown state are set only once. Later frames from the same index
        // reuse the view as it stands.
        auto& v = devices_[key];
        if (v.device.Name.empty()) {
            v.device.Name = "#" + std::to_string(index);
            v.state = "unknown";
        }
        return key;
    }
    // Devices in the order of the current table, then those no longer in it.
    std::vector<std::string> Order() const {
        std::vector<std::string> keys;
        std::vector<kc::Device> sorted = table_;
        // Sorted by index; the stable sort keeps devices with equal indices in table order.
        // Devices no longer in the table follow, in the map's key order.
        std::stable_sort(sorted.begin(), sorted.end(), [](const kc::Device& a, const kc::Device& b) { return a.Index < b.Index; });
        for (const auto& d : sorted) keys.push_back(Key(d));
        for (const auto& [key, v] : devices_)
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        return keys;
    }
    void TakeEvent(const kc::DeviceEvent& e) {
        std::string text = EventText(e);
        std::string about;
        // An event about a device updates its view. A disconnect keeps it in the table, marked not
        // connected; any other kind of event replaces the device's entry in the table, or adds it.
        if (e.About) {
            auto& v = devices_[Key(*e.About)];
            v.device = *e.About;
            v.state = e.Kind == kc::EventKind::Disconnected ? "disconnected" : "connected";
            about = e.About->Name;
            if (e.Kind == kc::EventKind::Disconnected) {
                for (auto& d : table_)
                    if (Key(d) == Key(*e.About)) d.Connected = false;
            } else {
                bool found = false;
                for (auto& d : table_)
                    if (Key(d) == Key(*e.About)) d = *e.About, found = true;
                if (!found) table_.push_back(*e.About);
            }
        } else if (e.Kind == kc::EventKind::ListRebuilt) {
            // A rebuilt list replaces the table wholesale. Views of devices left out stay in
            // devices_, and Order lists them after the table's devices.
            table_ = e.Devices;
            for (const auto& d : e.Devices) {
                auto& v = devices_[Key(d)];
                v.device = d;
                v.state = d.Connected ? "connected" : "disconnected";
            }
        } else {
            // An event with no device attached is credited, by its index, to the table device
            // holding that index.
            for (const auto& d : table_)
                if (e.Index != kc::NoIndex && d.Index == e.Index) about = d.Name;
        }
        if (!about.empty()) {
            // Every view whose name matches gets the event text, so two devices sharing a name
            // both show it.
            for (auto& [key, v] : devices_)
                if (v.device.Name == about) v.event = text;
        }
        std::time_t now = std::time(nullptr);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
        events_.push_back(std::string(clock) + " " + (about.empty() ? "" : about + ": ") + text);
        // Only the five newest events are kept for the table.
        if (events_.size() > 5) events_.pop_front();
    }

    Options options_;
    Clock::time_point started_;
    std::uint16_t version_ = 0;
    std::vector<kc::Device> table_;
    std::map<std::string, DeviceView> devices_;
    std::map<std::pair<std::string, std::uint16_t>, Row> rows_;
    std::deque<std::string> events_;
    // The first message after the hello is expected to be number 1.
    std::uint32_t expected_ = 1;
    std::uint64_t messages_ = 0, lost_ = 0, gaps_ = 0;
};

// The status can be chosen, but every caller in main uses the default of 1.
int Fail(const std::string& message, int status = 1) {
    std::fprintf(stderr, "kestrane-monitor: %s\n", host::Printable(message).c_str());
    return status;
}

// The framed stream's connection: its own socket, so that the monitor sees
// (and can record and print) each message's bytes as they came.
class Connection {
public:
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // An empty text when connected and greeted; else what went wrong.
    std::string Open(const std::string& host, std::uint16_t port, kc::Hello& hello, std::vector<std::uint8_t>& bytes) {
        // Looks up IPv4 stream addresses only and uses the first result.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
            return "cannot resolve " + host;
        fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
        int rc = fd_ < 0 ? -1 : ::connect(fd_, found->ai_addr, found->ai_addrlen);
        // Saved before freeaddrinfo runs, because that call may change errno.
        int error = errno;
        ::freeaddrinfo(found);
        std::string where = host + ":" + std::to_string(port);
        if (rc != 0) {
            if (error == ECONNREFUSED)
                return "the service is not running: nothing listens on " + where +
                       " (start it with: kestrane-sc start KestraneService)";
            return "cannot connect to " + where + ": " + std::strerror(error);
        }
        // The service greets at once; anything else holds the port.
        std::string taken = where + " is taken by another program: it did not greet as the service does";
        // The whole greeting must arrive within two seconds of connecting.
        auto deadline = Clock::now() + std::chrono::seconds(2);
        for (;;) {
            std::optional<kc::Message> m;
            std::uint16_t type = 0;
            try {
                // Next can return false with time left (for example, after EINTR), so the loop
                // retries until a message arrives, the connection closes, or the deadline passes.
                if (Next(deadline, m, bytes, type)) {
                    if (m && std::holds_alternative<kc::Hello>(*m)) {
                        hello = std::get<kc::Hello>(*m);
                        return "";
                    }
                    return taken;
                }
            } catch (const kc::Error&) {
                return taken;
            }
            if (closed_ || Clock::now() >= deadline) return taken;
        }
    }

    // One whole message by `deadline`: true with its bytes (and the message
    // when of a type the library knows). Throws kc::Error on broken bytes.
    bool Next(Clock::time_point deadline, std::optional<kc::Message>& message, std::vector<std::uint8_t>& bytes,
              std::uint16_t& type) {
        for (;;) {
            // Every message starts with a 6-byte header: a 16-bit type and a 32-bit body size,
            // both little-endian. For example, 02 00 0c 00 00 00 is type 2 with a 12-byte body, so
            // the method waits until 18 bytes are buffered.
            if (buffer_.size() >= 6) {
                type = static_cast<std::uint16_t>(buffer_[0] | buffer_[1] << 8);
                std::uint32_t size = static_cast<std::uint32_t>(buffer_[2]) | buffer_[3] << 8 | buffer_[4] << 16 |
                                     static_cast<std::uint32_t>(buffer_[5]) << 24;
                // Throws before waiting for a body larger than 1048576 bytes, so a corrupt size
                // cannot make the buffer grow without limit.
                if (size > (1u << 20)) throw kc::Error("message body larger than 1 MiB");
                if (buffer_.size() >= 6 + std::size_t{size}) {
                    // The bytes handed back are the whole message, header included. They are
                    // removed from the buffer before decoding, so a failed decode cannot take them
                    // twice.
                    bytes.assign(buffer_.begin(), buffer_.begin() + 6 + size);
                    buffer_.erase(buffer_.begin(), buffer_.begin() + 6 + size);
                    // A fresh decoder is used for each message, so nothing from one message
                    // carries over to the next.
                    kc::FrameDecoder decoder;
                    decoder.Feed(bytes.data(), bytes.size());
                    message = decoder.Next();
                    return true;
                }
            }
            // Checked only after the buffer, so complete messages received before the close are
            // still handed out.
            if (closed_) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left));
            // An interrupted poll returns so that main's loop can see `stopping` promptly.
            if (ready < 0 && errno == EINTR) return false;
            if (ready <= 0) return false;
            std::uint8_t chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Both an orderly close (0) and a receive error (negative) mark the connection closed.
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + n);
        }
    }
    bool Closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::vector<std::uint8_t> buffer_;
};

const char* TypeName(std::uint16_t type) {
    switch (type) {
        case 1: return "hello";
        case 2: return "notification";
        case 3: return "event";
    }
    return "other";
}

// Columns and rows: a line that wraps, or a screen that scrolls, would undo
// the drawing in place.
std::pair<std::size_t, std::size_t> TerminalSize() {
    // Falls back to 200 columns by 50 rows when standard output is not a terminal or the size
    // cannot be read.
    winsize w{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0 && w.ws_row > 1) return {w.ws_col, w.ws_row};
    return {200, 50};
}

// The time of day to the millisecond, for lines that stand alone.
std::string WallClock() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Only the milliseconds within the second are kept; for example, it produces 12:34:56.007.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char clock[16], text[32];
    std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&seconds));
    std::snprintf(text, sizeof text, "%s.%03d", clock, static_cast<int>(ms));
    return text;
}

// One message as one line, decoded: time, device, stream, sequence, value.
std::string MessageLine(const std::optional<kc::Message>& message, std::uint16_t type, const Monitor& monitor) {
    std::string line = WallClock() + " ";
    if (!message) return line + "message of type " + std::to_string(type) + " (not known to this monitor)";
    // The device is named through the monitor's table as it stood before this message is taken,
    // since main calls Take after printing.
    if (const auto* n = std::get_if<kc::Notification>(&*message))
        return line + monitor.NameOfIndex(n->Index) + " " + StreamName(n->Characteristic) + " #" +
               std::to_string(n->Sequence) + " " + ValueText(*n);
    if (const auto* e = std::get_if<kc::DeviceEvent>(&*message))
        return line +
               (e->About ? e->About->Name
                         : e->Kind == kc::EventKind::ListRebuilt ? std::string("service") : monitor.NameOfIndex(e->Index)) +
               " event #" +
               std::to_string(e->Sequence) + " " + EventText(*e);
    return line + TypeName(type);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    // Bad options exit with status 2, after the reason (if any) and the usage.
    if (!ParseOptions(argc, argv, options, error)) {
        if (!error.empty()) std::fprintf(stderr, "kestrane-monitor: %s\n", error.c_str());
        std::fputs(Usage, stderr);
        return 2;
    }
    struct sigaction stop{};
    stop.sa_handler = Stop;
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGHUP, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Connection connection;
    kc::Hello hello;
    std::vector<std::uint8_t> bytes;
    // On success, `hello` and `bytes` hold the greeting and its raw bytes, which the recording and
    // --raw both need.
    std::string failed = connection.Open(options.host, options.port, hello, bytes);
    if (!failed.empty()) return Fail(failed);

    std::FILE* record = nullptr;
    if (!options.record.empty()) {
        // "x": a recording already there is kept unless --overwrite says otherwise.
        record = std::fopen(options.record.c_str(), options.overwrite ? "w" : "wx");
        if (!record && errno == EEXIST)
            return Fail(options.record + " exists: not overwritten (--overwrite replaces it)");
        if (!record) return Fail("cannot write " + options.record + ": " + std::strerror(errno));
        // The hello is the first line of every recording. Each line is flushed, so the file holds
        // everything up to an abrupt end.
        std::fprintf(record, "%s\n", kestrane::recording::Line(bytes, hello, hello.Devices).c_str());
        std::fflush(record);
    }

    kc::Service service(options.host);
    std::vector<std::pair<std::uint16_t, std::string>> subscribed;
    for (const auto& [characteristic, device] : options.subscribe) {
        // The service would take the code and do nothing (its log says INDEX NOT FOUND).
        std::string connected;
        bool found = false;
        // Only devices that have an index count as connected. Their names are gathered for the
        // error message.
        for (const auto& d : hello.Devices)
            if (d.Index != kc::NoIndex) {
                found = found || d.Name == device;
                connected += (connected.empty() ? "" : ", ") + d.Name;
            }
        if (!found) {
            error = "cannot subscribe " + StreamName(characteristic) + " of " + device +
                    ": no connected device has that name (connected: " + (connected.empty() ? "none" : connected) + ")";
            // Leaves the loop instead of returning, so the subscriptions already made are undone
            // below.
            break;
        }
        try {
            service.Subscribe(device, characteristic);
            subscribed.emplace_back(characteristic, device);
        } catch (const kc::Error& e) {
            // If one subscription fails, the earlier ones are undone. Errors while undoing are
            // ignored, so the original failure is what gets reported.
            for (const auto& [c, d] : subscribed) {
                try {
                    service.Unsubscribe(d, c);
                } catch (const kc::Error&) {
                }
            }
            return Fail("cannot subscribe " + StreamName(characteristic) + " of " + device + ": " + e.what() +
                        (e.Code ? " (error " + std::to_string(e.Code) + ")" : ""));
        }
    }

    if (!error.empty()) {
        for (const auto& [c, d] : subscribed) {
            try {
                service.Unsubscribe(d, c);
            } catch (const kc::Error&) {
            }
        }
        return Fail(error);
    }

    // A terminal gets the redrawn table; any other output gets timed plain lines.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    Monitor monitor(options);
    monitor.TakeHello(hello);
    const bool perMessage = options.raw || options.lines;
    if (options.raw) std::printf("hello %s\n", Hex(bytes, " ").c_str());
    if (options.lines) {
        std::printf("%s hello protocol %u, %zu devices:", WallClock().c_str(), hello.Version, hello.Devices.size());
        for (const auto& d : hello.Devices)
            std::printf(" %s(%s%s)", d.Name.c_str(), d.Connected ? "#" : "", d.Connected ? std::to_string(d.Index).c_str() : "disconnected");
        std::printf("\n");
        std::fflush(stdout);
    }
    if (terminal && !perMessage) std::fputs("\x1b[?25l\x1b[2J", stdout);  // no cursor; a clean screen

    const auto start = Clock::now();
    // A terminal is redrawn every 250 ms; plain output is written every second, with its first
    // lines after one tick.
    const auto tick = terminal ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000);
    auto nextDraw = start + (terminal ? std::chrono::milliseconds(0) : tick);
    // Battery levels are read on the first turn, then 10 s after each round of reads ends.
    auto nextBattery = start;
    int status = 0;
    while (!stopping) {
        auto now = Clock::now();
        if (options.seconds > 0 && now - start >= std::chrono::duration<double>(options.seconds)) break;
        if (options.battery && now >= nextBattery) {
            std::vector<long*> levels;
            auto names = monitor.Connected(levels);
            // Names and levels are parallel vectors from Connected, so levels[i] is the battery of
            // names[i].
            for (std::size_t i = 0; i < names.size(); ++i) {
                try {
                    *levels[i] = static_cast<long>(service.BatteryLevel(*names[i]));
                } catch (const kc::ReadFailedError&) {
                    *levels[i] = ReadFailed;
                } catch (const kc::Error&) {
                    *levels[i] = -1;
                }
            }
            nextBattery = Clock::now() + std::chrono::seconds(10);
        }
        if (!perMessage && now >= nextDraw) {
            auto lines = monitor.Lines(now);
            std::string screen;
            if (terminal) {
                // In place: home, every line cleared to its end, the rest of the screen cleared.
                auto [width, height] = TerminalSize();
                // Keeps at most height - 1 lines, so the last newline cannot scroll the screen and
                // break the drawing in place.
                if (lines.size() > height - 1) lines.resize(height - 1);
                screen = "\x1b[H";
                for (auto& l : lines) screen += host::Printable(l).substr(0, width) + "\x1b[K\n";
                screen += "\x1b[J";
            } else {
                // Plain mode skips the header, the "recording to" line and the column header (it
                // starts at index 2, or 3 when recording), and stops at the blank line before the
                // events.
                std::time_t wall = std::time(nullptr);
                char clock[16];
                std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&wall));
                // Plain: the rows, each with the time, and no header.
                for (std::size_t i = options.record.empty() ? 2 : 3; i < lines.size() && !lines[i].empty(); ++i)
                    screen += std::string(clock) + " " + host::Printable(lines[i]) + "\n";
            }
            std::fputs(screen.c_str(), stdout);
            std::fflush(stdout);
            while (nextDraw <= now) nextDraw += tick;
        }
        // Waits for messages until the next draw, at most one tick ahead; in per-message modes it
        // waits a quarter of a second.
        auto until = perMessage ? now + std::chrono::milliseconds(250) : std::min(nextDraw, now + tick);
        // Never waits past the end given by --seconds.
        if (options.seconds > 0)
            until = std::min(until, start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(options.seconds)));
        std::optional<kc::Message> message;
        std::uint16_t type = 0;
        // After the first message, `until` is set to now, so later calls return only messages
        // already fully buffered, or ones poll reports at once. At most 4096 messages are handled
        // per turn.
        try {
            // A flood still leaves time to draw: at most so many messages a turn.
            for (int taken = 0; taken < 4096 && connection.Next(until, message, bytes, type); ++taken) {
                // Messages of a type the library does not know are recorded with OtherLine, from
                // their bytes and type.
                if (record) {
                    std::string line = message ? kestrane::recording::Line(bytes, *message, monitor.Table())
                                               : kestrane::recording::OtherLine(bytes, type);
                    std::fprintf(record, "%s\n", line.c_str());
                    std::fflush(record);
                }
                if (options.raw) {
                    std::printf("%s %s\n", TypeName(type), Hex(bytes, " ").c_str());
                    std::fflush(stdout);
                }
                if (options.lines) {
                    std::printf("%s\n", MessageLine(message, type, monitor).c_str());
                    std::fflush(stdout);
                }
                // Only decoded messages reach the monitor; unknown types are recorded and printed
                // but not counted.
                if (message) monitor.Take(*message, Clock::now());
                until = Clock::now();  // take what has come, then draw
            }
        } catch (const kc::Error& e) {
            // Broken framing ends the loop with status 1.
            status = Fail(std::string("the framed stream broke its format: ") + e.what());
            break;
        }
        if (connection.Closed()) {
            status = Fail("the service closed the framed stream (it stopped?)");
            break;
        }
    }
    // Shows the cursor again that the drawing mode hid.
    if (terminal && !perMessage) std::fputs("\x1b[?25h", stdout);
    std::fflush(stdout);
    // What the session saw, whichever way it ended.
    auto summary = monitor.Lines(Clock::now());
    // The summary stops at the first blank line, so the events list is left out of it.
    std::string text = "kestrane-monitor: summary\n";
    for (std::size_t i = 0; i < summary.size() && !summary[i].empty(); ++i) text += "  " + summary[i] + "\n";
    std::fputs(text.c_str(), stderr);
    // Undone whichever way the loop ended.
    for (const auto& [c, d] : subscribed) {
        try {
            service.Unsubscribe(d, c);
        } catch (const kc::Error&) {
            // the service went first: nothing to give back
        }
    }
    if (record) std::fclose(record);
    return status;
}
