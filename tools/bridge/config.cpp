/*
 * Parses kestrane-bridge settings, from a text file of [section] headers and key = value lines or
 * from command-line options, into a Config. Both paths hand each setting to Apply, which checks
 * the value for its section and key, writes it into the Config, and returns an error text or ""
 * when the setting is accepted. ParseConfigText keeps track of the current section and refuses a
 * key given twice, except for target and subscribe, which accumulate. ParseArguments applies
 * options in order over the defaults, so a --config file lands over earlier options and later
 * options override the file.
 */
#include "config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "names.h"

namespace kestrane::bridge {

// Printed by main for --help and after a "nothing to send to" error, and appended to the
// unknown-option error.
const char* Usage =
    "usage: kestrane-bridge [--config FILE] [--service HOST:PORT] [--subscribe STREAM DEVICE]... [--battery S]\n"
    "                       [--osc 'HOST:PORT [rate=N] [ttl=N] [iface=NAME]']... [--osc-address TEMPLATE]\n"
    "                       [--mqtt HOST[:PORT]] [--site NAME] [--prefix TOPIC] [--keepalive S]\n"
    "                       [--queue N] [--discovery PREFIX]\n"
    "  STREAM: pose6d, point2d, button or gesture. Options given after --config override the file.\n";

namespace {

// Strips spaces, tabs and carriage returns from both ends, so " a b\r" gives "a b". Text made only
// of those characters gives "".
std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// A whole decimal number within [low, high].
bool Number(const std::string& text, long low, long high, long& out) {
    // Empty text and text longer than 12 characters are refused before conversion. strtol still
    // accepts a leading sign or leading whitespace, so "+80" passes as 80.
    if (text.empty() || text.size() > 12) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // errno catches overflow, *end rejects trailing characters such as the "x" in "80x", and the
    // range check comes last.
    if (errno || *end || v < low || v > high) return false;
    out = v;
    return true;
}

// Accepts 1 to 253 bytes of printable ASCII other than '/', '#' and '+'; spaces, control bytes,
// DEL and bytes above 0x7f fail. It is also the character check for client ids and interface
// names.
bool Host(const std::string& h) {
    if (h.empty() || h.size() > 253) return false;
    for (unsigned char c : h)
        if (c <= ' ' || c >= 0x7f || c == '/' || c == '#' || c == '+') return false;
    return true;
}

// HOST:PORT, or HOST alone when `defaultPort` is not 0.
std::string HostPort(const std::string& text, std::string& host, std::uint16_t& port, std::uint16_t defaultPort) {
    // Splits at the last ':', so "broker:1884" gives host "broker" and port 1884. "broker" alone
    // takes defaultPort, or fails when defaultPort is 0. port is written only after every check
    // has passed.
    auto colon = text.rfind(':');
    host = colon == std::string::npos ? text : text.substr(0, colon);
    long p = defaultPort;
    if (colon == std::string::npos) {
        if (!defaultPort) return "\"" + text + "\" is not HOST:PORT";
    } else if (!Number(text.substr(colon + 1), 1, 65535, p)) {
        return "\"" + text.substr(colon + 1) + "\" is not a port (1 to 65535)";
    }
    if (!Host(host)) return "\"" + host + "\" is not a host name or address";
    port = static_cast<std::uint16_t>(p);
    return "";
}

// Leading or trailing '/' is refused first. Then each '/'-separated level must pass ValidSegment,
// so "kestrane/lab" is checked as "kestrane" and "lab".
std::string Prefix(const std::string& text) {
    if (text.empty() || text.front() == '/' || text.back() == '/')
        return "\"" + text + "\" is not a topic prefix (levels of letters, digits, '-', '_', '.' joined by '/')";
    std::istringstream parts(text);
    for (std::string part; std::getline(parts, part, '/');)
        if (!ValidSegment(part))
            return "\"" + text + "\" is not a topic prefix (levels of letters, digits, '-', '_', '.' joined by '/')";
    return "";
}

// One setting; "" when accepted.
std::string Apply(Config& c, const std::string& section, const std::string& key, const std::string& value) {
    long n = 0;
    if (section == "service") {
        if (key == "host") {
            if (!Host(value)) return "\"" + value + "\" is not a host name or address";
            c.serviceHost = value;
            return "";
        }
        if (key == "port") {
            if (!Number(value, 1, 65535, n)) return "\"" + value + "\" is not a port (1 to 65535)";
            c.servicePort = static_cast<std::uint16_t>(n);
            return "";
        }
        if (key == "battery") {
            if (!Number(value, 0, 86400, n)) return "\"" + value + "\" is not a battery reading interval in seconds (0 to 86400)";
            c.batterySeconds = static_cast<int>(n);
            return "";
        }
        if (key == "subscribe") {
            std::istringstream words(value);
            std::string stream, device;
            // The first word is the stream and the trimmed rest of the value is the device, so
            // "button Left Hand" subscribes to device "Left Hand".
            words >> stream;
            std::getline(words, device);
            device = Trim(device);
            Subscription s;
            if (auto e = ParseStream(stream, s.characteristic); !e.empty()) return e;
            if (device.empty() || device.size() > 1024) return "subscribe needs STREAM DEVICE";
            s.device = device;
            c.subscribe.push_back(s);
            return "";
        }
    } else if (section == "osc") {
        if (key == "address") {
            if (auto e = CheckOscTemplate(value); !e.empty()) return e;
            c.oscAddress = value;
            return "";
        }
        if (key == "target") {
            OscTarget t;
            if (auto e = ParseTarget(value, t); !e.empty()) return e;
            c.oscTargets.push_back(t);
            return "";
        }
    } else if (section == "mqtt") {
        // Without a colon the broker port is 1883.
        if (key == "broker") return HostPort(value, c.mqttHost, c.mqttPort, 1883);
        if (key == "site") {
            if (!ValidSegment(value)) return "\"" + value + "\" is not a site name (letters, digits, '-', '_', '.')";
            c.site = value;
            return "";
        }
        if (key == "prefix") {
            if (auto e = Prefix(value); !e.empty()) return e;
            c.mqttPrefix = value;
            return "";
        }
        if (key == "client_id") {
            if (!Host(value) || value.size() > 64) return "\"" + value + "\" is not a client id (up to 64 printable characters)";
            c.clientId = value;
            return "";
        }
        if (key == "keepalive") {
            if (!Number(value, 5, 3600, n)) return "\"" + value + "\" is not a keep-alive in seconds (5 to 3600)";
            c.keepalive = static_cast<int>(n);
            return "";
        }
        if (key == "queue") {
            if (!Number(value, 1, 1000000, n)) return "\"" + value + "\" is not a queue size (1 to 1000000)";
            c.queue = static_cast<std::size_t>(n);
            return "";
        }
        if (key == "discovery") {
            if (auto e = Prefix(value); !e.empty()) return e;
            c.discovery = value;
            return "";
        }
    } else {
        return "unknown section [" + section + "]";
    }
    return "unknown setting \"" + key + "\" in [" + section + "]";
}

}  // namespace

// Tries each characteristic from 0x0205 to 0x0208 and keeps the one whose StreamName equals the
// text.
std::string ParseStream(const std::string& text, std::uint16_t& characteristic) {
    for (std::uint16_t c = 0x0205; c <= 0x0208; ++c)
        if (text == StreamName(c)) {
            characteristic = c;
            return "";
        }
    return "\"" + text + "\" is not a stream (pose6d, point2d, button or gesture)";
}

// The template must start with '/', must not end with '/', and is at most 512 bytes. Each '{' must
// close with '}' around one of the five field names, and scanning resumes after the '}'. A lone
// '}', OSC pattern characters, non-printable bytes and "//" are refused. "/k/{nme}" fails at
// "{nme}".
std::string CheckOscTemplate(const std::string& address) {
    if (address.empty() || address.front() != '/' || address.back() == '/' || address.size() > 512)
        return "\"" + address + "\" is not an OSC address template (it starts with '/', e.g. /kestrane/{name}/{stream})";
    static const std::set<std::string> fields{"name", "stream", "address", "index", "site"};
    for (std::size_t i = 0; i < address.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(address[i]);
        if (c == '{') {
            auto close = address.find('}', i);
            // find returns the next '}', so "{na{me}" yields "na{me", which is no field.
            if (close == std::string::npos || !fields.count(address.substr(i + 1, close - i - 1)))
                return "\"" + address + "\": unknown field at \"" + address.substr(i) +
                       "\" (use {name}, {stream}, {address}, {index}, {site})";
            i = close;
        } else if (c <= ' ' || c >= 0x7f || c == '#' || c == '*' || c == ',' || c == '?' || c == '[' || c == ']' ||
                   c == '}') {
            return "\"" + address + "\": character '" + std::string(1, static_cast<char>(c)) +
                   "' is not allowed in an OSC address";
        } else if (c == '/' && i + 1 < address.size() && address[i + 1] == '/') {
            return "\"" + address + "\": empty address part";
        }
    }
    return "";
}

// The first word needs an explicit port, because defaultPort is 0. Later words are key=value, for
// example "HOST:9000 rate=30 ttl=2". A word with no '=' gets an empty value, which each option's
// check refuses.
std::string ParseTarget(const std::string& text, OscTarget& out) {
    std::istringstream words(text);
    std::string first;
    if (!(words >> first)) return "target needs HOST:PORT";
    if (auto e = HostPort(first, out.host, out.port, 0); !e.empty()) return e;
    for (std::string w; words >> w;) {
        auto eq = w.find('=');
        std::string k = w.substr(0, eq), v = eq == std::string::npos ? "" : w.substr(eq + 1);
        long n = 0;
        if (k == "rate") {
            char* end = nullptr;
            double r = std::strtod(v.c_str(), &end);
            // !(r > 0) also refuses a NaN result, and *end refuses text after the number.
            if (v.empty() || *end || !(r > 0) || r > 10000) return "\"" + v + "\" is not a rate (messages a second, up to 10000)";
            out.rate = r;
        } else if (k == "ttl") {
            if (!Number(v, 0, 255, n)) return "\"" + v + "\" is not a multicast ttl (0 to 255)";
            out.ttl = static_cast<int>(n);
        } else if (k == "iface") {
            if (!Host(v) || v.size() > 15) return "\"" + v + "\" is not an interface name";
            out.iface = v;
        } else {
            return "unknown target option \"" + w + "\" (rate=N, ttl=N, iface=NAME)";
        }
    }
    return "";
}

// base is the starting point, and settings land on top of it. On an error the returned config
// holds what was applied before the failing line.
Parsed ParseConfigText(const std::string& text, const std::string& fileName, Config base) {
    Parsed p{std::move(base), ""};
    std::istringstream in(text);
    std::string section, line;
    std::set<std::string> seen;
    // number counts every line read, blank and comment lines included, so errors name the real
    // line in the file.
    for (int number = 1; std::getline(in, line); ++number) {
        auto fail = [&](const std::string& what) {
            p.error = fileName + ": line " + std::to_string(number) + ": " + what;
            return p;
        };
        if (line.size() > 4096) return fail("line longer than 4096 bytes");
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        // A '#' after a space starts a comment; one inside a word (a device name) does not.
        for (std::size_t i = 1; i < t.size(); ++i)
            if (t[i] == '#' && (t[i - 1] == ' ' || t[i - 1] == '\t')) {
                t = Trim(t.substr(0, i));
                break;
            }
        // "[ mqtt ]" trims to "mqtt". The section is checked here, so Apply's unknown-section
        // branch is not reached from files.
        if (t[0] == '[') {
            if (t.back() != ']') return fail("a section header ends with ']'");
            section = Trim(t.substr(1, t.size() - 2));
            if (section != "service" && section != "osc" && section != "mqtt")
                return fail("unknown section [" + section + "] (service, osc, mqtt)");
            continue;
        }
        auto eq = t.find('=');
        if (eq == std::string::npos) return fail("expected KEY = VALUE, got \"" + t + "\"");
        std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
        if (section.empty()) return fail("\"" + key + "\" comes before any [section]");
        if (value.empty()) return fail("\"" + key + "\" has no value");
        // The key is stored as section.key, so "port" may appear once in [service] and again in
        // another section, while target and subscribe may repeat freely.
        bool repeatable = key == "target" || key == "subscribe";
        if (!repeatable && !seen.insert(section + "." + key).second) return fail("\"" + key + "\" given twice in [" + section + "]");
        if (auto e = Apply(p.config, section, key, value); !e.empty()) return fail(e);
    }
    return p;
}

// Reads in 4096-byte chunks. The gcount test keeps the last partial chunk. The file is rejected
// once the text exceeds 1 MiB, and an exactly 1 MiB file passes. Errors return base unchanged.
Parsed ParseConfigFile(const std::string& path, Config base) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {std::move(base), path + ": cannot read the file"};
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > 1 << 20) return {std::move(base), path + ": larger than 1 MiB"};
    }
    return ParseConfigText(text, path, std::move(base));
}

// Options apply in order. --help stops at once with help set, and every other option needs a
// value. --subscribe takes two values, joined with a space into one subscribe line. --config loads
// the file over the config built so far.
Parsed ParseArguments(const std::vector<std::string>& a, bool& help) {
    Parsed p;
    help = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string option = a[i];
        auto fail = [&](const std::string& what) {
            p.error = option + ": " + what;
            return p;
        };
        auto next = [&](std::string& out) {
            if (i + 1 >= a.size()) return false;
            out = a[++i];
            return true;
        };
        std::string v, w;
        if (option == "--help" || option == "-h") {
            help = true;
            return p;
        }
        if (!next(v)) return fail("needs a value");
        std::string e;
        if (option == "--config") {
            p = ParseConfigFile(v, p.config);
            if (!p.error.empty()) return p;
            continue;
        } else if (option == "--service") {
            // Without a colon the service port is 20002.
            e = HostPort(v, p.config.serviceHost, p.config.servicePort, 20002);
        } else if (option == "--subscribe") {
            if (!next(w)) return fail("needs STREAM DEVICE");
            e = Apply(p.config, "service", "subscribe", v + " " + w);
        } else if (option == "--battery") {
            e = Apply(p.config, "service", "battery", v);
        } else if (option == "--osc") {
            e = Apply(p.config, "osc", "target", v);
        } else if (option == "--osc-address") {
            e = Apply(p.config, "osc", "address", v);
        } else if (option == "--mqtt") {
            e = Apply(p.config, "mqtt", "broker", v);
        } else if (option == "--site" || option == "--prefix" || option == "--keepalive" || option == "--queue" ||
                   option == "--discovery") {
            // Stripping the "--" gives the [mqtt] key, so "--keepalive 30" is the same as
            // keepalive = 30 in the file.
            e = Apply(p.config, "mqtt", option.substr(2), v);
        } else {
            return fail(std::string("unknown option\n") + Usage);
        }
        if (!e.empty()) return fail(e);
    }
    return p;
}

}  // namespace kestrane::bridge
