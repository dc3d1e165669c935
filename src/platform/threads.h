// Threads family: sleeps (threads, events and the thread pool join later).
//
// Contract: Sleep blocks the calling thread for the given milliseconds. On
// the host, tests can make it return at once while recording what was asked.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::Sleep;
}
#else
namespace platform {
void Sleep(DWORD milliseconds);
}
#endif
