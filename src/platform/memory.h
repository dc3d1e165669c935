// Memory family: the allocations whose failure the service reports.
//
// Contract: HeapAlloc returns zero-filled memory when HEAP_ZERO_MEMORY is
// given, or null when the allocation fails; HeapFree releases it. Any thread.
// Ordinary allocations of the logic do not come here; only those whose
// failure has a logged line of its own.
#pragma once

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::GetProcessHeap;
using ::HeapAlloc;
using ::HeapFree;
}  // namespace platform
#else
inline constexpr DWORD HEAP_ZERO_MEMORY = 0x8;
namespace platform {
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
}  // namespace platform
#endif
