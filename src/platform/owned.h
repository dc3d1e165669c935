// RAII owners of what the seam hands out. Logic never closes by hand.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/device_setup.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace platform {

template <typename Traits>
class Owned {
public:
    using Value = typename Traits::Value;
    Owned() = default;
    explicit Owned(Value value) : value_(value) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : value_(std::exchange(other.value_, Traits::Empty())) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, Traits::Empty()));
        return *this;
    }
    ~Owned() { reset(); }

    Value get() const { return value_; }
    bool valid() const { return Traits::Valid(value_); }
    explicit operator bool() const { return valid(); }
    Value release() { return std::exchange(value_, Traits::Empty()); }
    void reset(Value value = Traits::Empty()) {
        if (Traits::Valid(value_)) Traits::Close(value_);
        value_ = value;
    }

private:
    Value value_ = Traits::Empty();
};

struct HandleTraits {
    using Value = HANDLE;
    static Value Empty() { return INVALID_HANDLE_VALUE; }
    static bool Valid(Value v) { return v != nullptr && v != INVALID_HANDLE_VALUE; }
    static void Close(Value v) { CloseHandle(v); }
};
using UniqueHandle = Owned<HandleTraits>;

struct DeviceInfoSetTraits {
    using Value = HDEVINFO;
    static Value Empty() { return INVALID_HANDLE_VALUE; }
    static bool Valid(Value v) { return v != nullptr && v != INVALID_HANDLE_VALUE; }
    static void Close(Value v) { SetupDiDestroyDeviceInfoList(v); }
};
using DeviceInfoSet = Owned<DeviceInfoSetTraits>;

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
