// kestrane-bridge's settings: a small file of `[section]` headers and
// `key = value` lines, and command-line options for the simple cases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrane::bridge {

struct OscTarget {
    std::string host;
    std::uint16_t port = 0;
    double rate = 0;      // messages a second per device and stream; 0: every value
    int ttl = 1;          // multicast groups only
    std::string iface;    // multicast groups only: the interface to send from
    std::string Text() const { return host + ":" + std::to_string(port); }
};

struct Subscription {
    std::uint16_t characteristic = 0;
    std::string device;
};

struct Config {
    // [service]
    std::string serviceHost = "127.0.0.1";
    std::uint16_t servicePort = 20002;
    std::vector<Subscription> subscribe;
    int batterySeconds = 0;  // how often the connected devices' battery levels are read; 0: never
    // [osc]
    std::string oscAddress = "/kestrane/{name}/{stream}";
    std::vector<OscTarget> oscTargets;
    // [mqtt]
    std::string mqttHost;  // empty: no MQTT
    std::uint16_t mqttPort = 1883;
    std::string mqttPrefix = "kestrane";
    std::string site;      // empty: the machine's host name
    std::string clientId;  // empty: kestrane-bridge-{site}
    int keepalive = 10;
    std::size_t queue = 1024;
    std::string discovery;  // Home Assistant discovery prefix; empty: none
};

// The whole file, or an error "FILE: line N: what is wrong".
struct Parsed {
    Config config;
    std::string error;
};
Parsed ParseConfigText(const std::string& text, const std::string& fileName, Config base = {});
Parsed ParseConfigFile(const std::string& path, Config base = {});
// Command-line options over the defaults (and over a --config file given
// first). `help` is set when --help was asked.
Parsed ParseArguments(const std::vector<std::string>& args, bool& help);
extern const char* Usage;

// Checks shared by the file and the options; "" when all is well.
std::string CheckOscTemplate(const std::string& address);
std::string ParseTarget(const std::string& text, OscTarget& out);
std::string ParseStream(const std::string& text, std::uint16_t& characteristic);

}  // namespace kestrane::bridge
