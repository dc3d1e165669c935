// kestrane-blesim: acts on the simulated Bluetooth devices of the running
// service: list, notify, set, present, writes, image, nak.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/ble/device_simulator.h"

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    host::CommandResult r = words.empty() ? host::RunDeviceCommand(words) : host::SendDeviceCommand(words);
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    return r.status;
}
