// The device simulator socket: while the service runs, <root>/ble.sock lets
// a person act on its simulated devices (kestrane-blesim).
#pragma once

#include <cstdint>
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

// A notification to play again: its device (address or name), when it came
// (microseconds on any clock: only the differences count) and its value.
struct ReplayFrame {
    std::uint64_t atUs = 0;
    std::string device;
    std::uint16_t characteristic = 0;
    std::vector<std::uint8_t> value;
};

// Plays `frames` to the running service's devices with their spacing divided
// by `speed`, over and over when `loop`. One connection carries them all and
// this side keeps the time, so a frame costs a line, not a connection.
CommandResult SendReplay(const std::vector<ReplayFrame>& frames, double speed, bool loop);

}  // namespace host
