// Threads family: threads, the system thread pool, events, waits and sleeps.
//
// Contract (as on Windows):
// - CreateThread starts a thread running `start(parameter)` and returns a
//   handle on it (null with the last error set on failure). The handle is
//   signalled when the thread ends; closing it does not stop the thread.
//   Threads that nobody waits for simply run on (they are detached).
// - QueueUserWorkItem runs `function(context)` on a thread of the system
//   pool and returns at once; FALSE with the last error set when the item
//   cannot be queued (the function then never runs). WT_EXECUTELONGFUNCTION
//   tells the pool the item may block for long, so it never delays other
//   items. The context belongs to the caller.
// - CreateEventW makes an unnamed event (names are not supported on the host);
//   null with the last error set on failure. SetEvent signals it: a manual-
//   reset event stays signalled until ResetEvent and releases every waiter,
//   an auto-reset one releases one waiter and resets. FALSE with
//   ERROR_INVALID_HANDLE for a handle that is not an event.
// - WaitForSingleObject blocks until the object (event or thread) is
//   signalled (WAIT_OBJECT_0) or the milliseconds pass (WAIT_TIMEOUT;
//   INFINITE never times out); WAIT_FAILED with the last error set for a bad
//   handle. Close events and threads with CloseHandle (files.h); an object
//   lives on while a wait on it runs.
// - Sleep blocks the calling thread for the given milliseconds.
// Any thread may call any of these. On the host, tests can make Sleep return
// at once while recording what was asked, and hold the pool's items back.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::CreateEventW;
using ::CreateThread;
using ::QueueUserWorkItem;
using ::ResetEvent;
using ::SetEvent;
using ::Sleep;
using ::WaitForSingleObject;
}  // namespace platform
#else
#include "platform/host/threads_types.h"

namespace platform {
HANDLE CreateThread(SECURITY_ATTRIBUTES* threadAttributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    DWORD* threadId);
BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG flags);
HANDLE CreateEventW(SECURITY_ATTRIBUTES* eventAttributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
void Sleep(DWORD milliseconds);
}  // namespace platform
#endif
