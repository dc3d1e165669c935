// Descriptor limit family: how many sockets and open files the process may
// hold at once, so the listeners can leave room for the service's own work.
//
// Contract: DescriptorLimit() returns that count, or SIZE_MAX where the
// system sets no per-process table of them (Windows: sockets and handles
// draw from memory, not from a fixed table). Any thread; never blocks, never
// fails. The host raises its soft limit to its hard one when the process
// starts (RaiseDescriptorLimit, called by the host's main), so the count is
// what the account and the unit allow, not the shell's default of 1024.
#pragma once

#include <cstddef>

namespace platform {
std::size_t DescriptorLimit();
#if !defined(_WIN32)
// Soft limit up to the hard one. Returns the limit the process now has.
std::size_t RaiseDescriptorLimit();
#endif
}  // namespace platform
