// The host layer's own controls, for its tools and for tests: a fresh world,
// the simulated devices, captured output and recorded sleeps. The logic never
// includes this header.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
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

// Runs after SetDevicePresent changed a device, on the caller's thread, with
// its address: a copy of the world kept elsewhere (a Wine prefix's device
// nodes) follows before the change counts as made.
void SetPresenceHook(std::function<void(const std::string& address, bool present)> hook);

// Drops or restores a present device's link: while it is down the device
// stays paired and listed, its GATT calls fail and it sends nothing.
bool SetDeviceLink(const std::string& nameOrAddress, bool up);

// Sends a notification from a device's characteristic (named by its 16-bit
// value). False when there is no such device or characteristic, or the
// device has notifications off for it: then nothing is sent.
bool NotifyFromDevice(const std::string& nameOrAddress, USHORT characteristic, const std::vector<BYTE>& value);

// Sets the value a device answers reads of a characteristic with.
bool SetDeviceValue(const std::string& nameOrAddress, USHORT characteristic, const std::vector<BYTE>& value);

// Every value written to a device's characteristic, oldest first; nullopt
// when there is no such device or characteristic.
std::optional<std::vector<std::vector<BYTE>>> DeviceWrites(const std::string& nameOrAddress, USHORT characteristic);
// The same, handed over and forgotten by the device, so a long run's checks
// see each write once and the record does not grow.
std::optional<std::vector<std::vector<BYTE>>> TakeDeviceWrites(const std::string& nameOrAddress, USHORT characteristic);

// Whether a device has notifications on for a characteristic.
bool DeviceNotifying(const std::string& nameOrAddress, USHORT characteristic);

// Firmware updates, device side: refuse the next start command; the images
// received so far (numbered from 0 in the order completed); how long a device
// takes to enter its loader.
bool RefuseNextStart(const std::string& nameOrAddress);
std::optional<std::vector<BYTE>> ReceivedImage(const std::string& nameOrAddress, std::size_t number);
void SetLoaderEntryDelay(std::chrono::milliseconds delay);

// The delay between a device sending and its receivers getting it.
void SetLinkDelay(std::chrono::milliseconds delay);

// Waits until no device has anything on its way (at most `limit`); false
// when the limit ran out first. Streaming devices are never idle.
bool WaitUntilDevicesIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));

// Debug output kept in memory instead of written out.
void CaptureDebugOutput(bool on);
std::string CapturedDebugOutput();
void ClearCapturedDebugOutput();
// The size debug.log may reach before it is rotated; 0: the usual limit.
void SetDebugLogLimit(std::size_t bytes);

// Standard output kept in memory instead of written out.
void CaptureStandardOutput(bool on);
std::string CapturedStandardOutput();

// Sleep returns at once and records what was asked.
void SetInstantSleeps(bool on);
std::vector<DWORD> RecordedSleeps();
// Runs after each recorded sleep, on the sleeping thread: a test's way to
// change the world at a given point of a wait.
void SetSleepHook(std::function<void(DWORD)> hook);

}  // namespace host

// ---- Service manager stand-in, event log, thread pool ----
// Running a service in process, sending it controls over its control socket,
// its status reports and the event log's entries: see
// platform/host/service_manager/service_manager.h; holding the thread pool:
// platform/host/thread_pool.h (both kestrane_platform_service).
#include "platform/host/service_manager/service_manager.h"
#include "platform/host/thread_pool.h"
