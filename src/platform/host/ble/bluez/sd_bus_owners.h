// Owners of sd-bus objects: each releases its object once, when it goes.
#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <utility>

namespace host::bluez {

template <typename T, T* (*Unref)(T*)>
class Owner {
public:
    Owner() = default;
    explicit Owner(T* object) : object_(object) {}
    ~Owner() { reset(); }
    Owner(Owner&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owner& operator=(Owner&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    T* get() const { return object_; }
    T** out() {  // for sd-bus calls that hand out a new reference
        reset();
        return &object_;
    }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        if (object_) Unref(object_);
        object_ = nullptr;
    }

private:
    T* object_ = nullptr;
};

// A bus connection that is flushed and closed when it goes.
using Bus = Owner<sd_bus, sd_bus_flush_close_unref>;
using Message = Owner<sd_bus_message, sd_bus_message_unref>;
using Slot = Owner<sd_bus_slot, sd_bus_slot_unref>;

class Error {
public:
    Error() = default;
    ~Error() { sd_bus_error_free(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    sd_bus_error* get() { return &error_; }
    std::string Name() const { return error_.name ? error_.name : ""; }
    std::string Text() const { return error_.message ? error_.message : ""; }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace host::bluez
