#include "platform/memory.h"

#include <cstdlib>
#include <cstring>

#include "platform/host/call_entry.h"
#include "platform/host/format.h"

namespace platform {

HANDLE GetProcessHeap() {
    // The address of a static int gives a stable non-null handle; the heap arguments of the two
    // calls are never used.
    static int heap;
    return &heap;
}

LPVOID HeapAlloc(HANDLE, DWORD flags, SIZE_T bytes) {
    // An injected fault returns null without setting the last error.
    if (host::EnterCall(host::call::HeapAlloc, flags, bytes)) return nullptr;
    // Zero bytes allocates one, so the result is non-null and can be freed; only the requested
    // bytes are cleared.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p && (flags & HEAP_ZERO_MEMORY)) std::memset(p, 0, bytes);
    return p;
}

BOOL HeapFree(HANDLE, DWORD, LPVOID memory) {
    std::free(memory);
    return TRUE;
}

}  // namespace platform
