// kestrane-blesim: acts on the simulated Bluetooth devices of the running
// service: list, notify, set, present, writes, image, nak, and replay of a
// recorded session.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/recording.h"
#include "platform/host/ble/device_simulator.h"
#include "platform/host/printable.h"
#include "platform/host/ble/simulated_world.h"

namespace {

// Prints the message on standard error after passing it through host::Printable, and returns 1, so
// every caller can end with `return Fail(...)` and exit with status 1.
int Fail(const std::string& message) {
    std::fprintf(stderr, "kestrane-blesim: %s\n", host::Printable(message).c_str());
    return 1;
}

// replay FILE [--speed X] [--loop]: the whole file is checked, and its
// devices looked for, before the first frame goes.
int Replay(const std::vector<std::string>& words) {
    std::string file;
    double speed = 1;
    bool loop = false;
    // Starts at 1 because words[0] is "replay". The first word not starting with "--" becomes
    // FILE. A second such word, an unknown option, or a "--speed" with nothing after it falls
    // through to the usage failure.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--loop") {
            loop = true;
        } else if (words[i] == "--speed" && i + 1 < words.size()) {
            char* end = nullptr;
            speed = std::strtod(words[++i].c_str(), &end);
            // Rejects an empty value, any trailing text (for example "2x"), zero, negatives, NaN
            // (because !(speed > 0) is true for NaN) and anything above 1000.
            if (words[i].empty() || *end || !(speed > 0) || speed > 1000) return Fail("not a speed: " + words[i]);
        } else if (file.empty() && words[i].rfind("--", 0) != 0) {
            file = words[i];
        } else {
            return Fail("usage: kestrane-blesim replay FILE [--speed X] [--loop]");
        }
    }
    if (file.empty()) return Fail("usage: kestrane-blesim replay FILE [--speed X] [--loop]");
    // The whole file is read into memory and parsed before the service is contacted, so a parse
    // error or a file with no frames sends nothing.
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail("cannot read " + file);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = kestrane::recording::Parse(text.str());
    if (!parsed.error.empty()) return Fail(file + ": " + parsed.error + "; nothing replayed");
    if (parsed.frames.empty()) return Fail(file + ": no notification to replay");

    host::CommandResult list = host::SendDeviceCommand({"list"});
    // Only the first line of the service's error text is kept for the message.
    if (list.status != 0) return Fail(list.err.substr(0, list.err.find('\n')));
    std::set<std::string> known;  // addresses and names of the simulated devices
    std::istringstream lines(list.out);
    // Each list line adds its first word (the address) and, when a state word follows, everything
    // between the first space and that state word as the name. For example, "ADDR my pad present
    // link down" adds "ADDR" and "my pad".
    for (std::string line; std::getline(lines, line);) {
        auto space = line.find(' ');
        known.insert(line.substr(0, space));
        // "ADDRESS NAME present|absent[ link down][ dropped N]": the name may hold spaces
        auto state = line.find(line.find(" present") != std::string::npos ? " present" : " absent");
        if (space != std::string::npos && state != std::string::npos && state > space)
            known.insert(line.substr(space + 1, state - space - 1));
    }
    std::vector<host::ReplayFrame> frames;
    for (const auto& f : parsed.frames) {
        // A frame's device matches if it is a known address or name as written, or if
        // CanonicalAddress turns it into a known address. One unmatched frame aborts the whole
        // replay.
        if (!known.count(f.device) && !known.count(host::CanonicalAddress(f.device).value_or("")))
            return Fail(file + ": line " + std::to_string(f.line) + ": no simulated device " + f.device +
                        "; nothing replayed");
        frames.push_back({f.atUs, f.device, f.characteristic, f.value});
    }
    // The service's output, error text and status are passed through unchanged.
    host::CommandResult r = host::SendReplay(frames, speed, loop);
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    return r.status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    if (!words.empty() && words[0] == "replay") return Replay(words);
    // With no words at all, the call goes to RunDeviceCommand instead of SendDeviceCommand; every
    // other command except replay is forwarded as given.
    host::CommandResult r = words.empty() ? host::RunDeviceCommand(words) : host::SendDeviceCommand(words);
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    return r.status;
}
