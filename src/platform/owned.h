// The RAII owner shape of what the seam hands out; each family's header
// defines its own owners with it (UniqueHandle in files.h, DeviceInfoSet in
// device_setup.h, HeapBuffer in memory.h, UniqueServiceHandle in
// service_control.h). Logic never closes by hand.
#pragma once

#include <cstddef>
#include <utility>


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

}  // namespace platform

// Every owner, for the logic that holds several kinds.
#include "platform/device_setup.h"
#include "platform/files.h"
#include "platform/memory.h"
