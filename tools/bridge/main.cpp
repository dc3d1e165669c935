// kestrane-bridge: the service's framed stream carried to the tools people
// already use: OSC receivers over UDP, and an MQTT broker for other rooms.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "bridge.h"
#include "mqtt_output.h"
#include "names.h"
#include "osc_output.h"

namespace {
std::atomic<bool> stopping{false};
// Only sets the atomic flag, which Run polls as its stop condition.
void Stop(int) { stopping = true; }
}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane::bridge;
    bool help = false;
    Parsed parsed = ParseArguments(std::vector<std::string>(argv + 1, argv + argc), help);
    if (help) {
        std::cout << Usage;
        return 0;
    }
    if (!parsed.error.empty()) {
        std::cerr << "kestrane-bridge: " << parsed.error << "\n";
        // Exit status 2 means bad arguments, and 1 means an output could not be made.
        return 2;
    }
    Config& config = parsed.config;
    if (config.oscTargets.empty() && config.mqttHost.empty()) {
        std::cerr << "kestrane-bridge: nothing to send to: give an OSC target or an MQTT broker\n" << Usage;
        return 2;
    }
    std::string site = config.site;
    if (site.empty()) {
        // The buffer is zeroed and one byte shorter is passed, so a truncated name stays
        // terminated.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        site = SafeSegment(host);
    }
    struct sigaction action {};
    action.sa_handler = Stop;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<Output>> outputs;
    try {
        // A constructor may throw, for example MqttOutput when no MQTT client can be made, and
        // that ends the program with status 1.
        if (!config.oscTargets.empty()) outputs.push_back(std::make_unique<OscOutput>(config, site, std::cerr));
        if (!config.mqttHost.empty()) outputs.push_back(std::make_unique<MqttOutput>(config, site, std::cerr));
    } catch (const std::exception& e) {
        std::cerr << "kestrane-bridge: " << e.what() << "\n";
        return 1;
    }
    int status = Run(config, outputs, stopping);
    outputs.clear();  // the MQTT output says goodbye to its broker here
    return status;
}
