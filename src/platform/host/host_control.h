// The host layer's own controls, for its tools and for tests: a fresh world,
// the simulated devices, captured output and recorded sleeps. The logic never
// includes this header.
#pragma once

#include <string>
#include <vector>

#include "platform/host/faults.h"
#include "platform/types.h"

namespace host {

// A fresh world: no devices, no open handles, no faults, no recorded calls.
void ResetWorld();

// Replaces the simulated devices with those of a device file's text. Throws
// std::runtime_error with a readable reason when the text is not a valid
// device file.
void LoadDevices(const std::string& json);

// Shows or hides a device, named by its name or its address; false when no
// device has that name or address.
bool SetDevicePresent(const std::string& nameOrAddress, bool present);

// Debug output kept in memory instead of written out.
void CaptureDebugOutput(bool on);
std::string CapturedDebugOutput();
void ClearCapturedDebugOutput();

// Standard output kept in memory instead of written out.
void CaptureStandardOutput(bool on);
std::string CapturedStandardOutput();

// Sleep returns at once and records what was asked.
void SetInstantSleeps(bool on);
std::vector<DWORD> RecordedSleeps();

}  // namespace host
