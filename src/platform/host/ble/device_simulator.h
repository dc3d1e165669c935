// The device simulator socket: while the service runs, <root>/ble.sock lets
// a person act on its simulated devices (kestrane-blesim).
#pragma once

#include <string>
#include <vector>

namespace host {

// Serves <root>/ble.sock on a thread of its own; for the service's process.
void StartDeviceSimulatorServer();

struct CommandResult {
    int status = 0;   // 0 done, 1 refused
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// Carries out one command on this process's devices.
CommandResult RunDeviceCommand(const std::vector<std::string>& words);

// Sends one command to the running service.
CommandResult SendDeviceCommand(const std::vector<std::string>& words);

}  // namespace host
