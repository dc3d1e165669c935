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
#include "platform/host/memory_types.h"

namespace platform {
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
}  // namespace platform
#endif

#include "platform/owned.h"

#include <cstddef>

namespace platform {
// A zero-filled heap block from the memory family.
class HeapBuffer {
public:
    explicit HeapBuffer(std::size_t bytes)
        : data_(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes)), size_(data_ ? bytes : 0) {}
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    ~HeapBuffer() {
        if (data_) HeapFree(GetProcessHeap(), 0, data_);
    }
    explicit operator bool() const { return data_ != nullptr; }
    std::size_t size() const { return size_; }
    template <typename T>
    T* As() const { return static_cast<T*>(data_); }

private:
    void* data_;
    std::size_t size_;
};
}  // namespace platform
