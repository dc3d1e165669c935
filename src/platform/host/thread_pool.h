// The thread pool's controls for tests. The logic never includes this header.
#pragma once

#include "platform/types.h"

namespace host {

// While on, queued work items wait; turning it off lets them all run.
void HoldThreadPool(bool on);
// Waits until no work item runs and none is waiting to run (items held back
// by HoldThreadPool do not count); false when `timeoutMs` passes first.
bool WaitForThreadPoolIdle(DWORD timeoutMs);

}  // namespace host
