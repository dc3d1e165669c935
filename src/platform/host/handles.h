// The host's handle table: every HANDLE the seam hands out names one object.
// Values are small multiples of 4, in the order of creation, so a fresh world
// hands out the same values every time.
#pragma once

#include <memory>

#include "platform/types.h"

namespace host {

struct HandleObject {
    virtual ~HandleObject() = default;
};

HANDLE AddHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> FindHandle(HANDLE handle);
// Removes the handle; returns its object, or null for an unknown handle.
std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle);
void ResetHandles();

template <typename T>
std::shared_ptr<T> FindHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(FindHandle(handle));
}

}  // namespace host
