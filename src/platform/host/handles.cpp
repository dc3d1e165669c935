/*
 * Maps handle values to shared objects in one mutex-guarded table. Values start at 0x100 and grow
 * by 4, and removed values are not handed out again until ResetHandles restarts the counter, so a
 * reset world repeats the same values. Removing and resetting move objects out of the table and
 * let them be destroyed after the lock is released, so a destructor that takes other locks, as
 * FileHandle's does, never runs under this one.
 */
#include "platform/host/handles.h"

#include <map>
#include <mutex>

namespace host {
namespace {

constexpr std::uintptr_t FirstHandle = 0x100;

struct Table {
    std::mutex lock;
    std::map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
    std::uintptr_t next = FirstHandle;
};

Table& HandleTable() {
    static Table* table = new Table;  // never destroyed: handles outlive main
    return *table;
}

}  // namespace

HANDLE AddHandle(std::shared_ptr<HandleObject> object) {
    std::lock_guard<std::mutex> guard(HandleTable().lock);
    std::uintptr_t value = HandleTable().next;
    // Values go 0x100, 0x104, 0x108 and so on.
    HandleTable().next += 4;
    HandleTable().objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> FindHandle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(HandleTable().lock);
    auto it = HandleTable().objects.find(reinterpret_cast<std::uintptr_t>(handle));
    // An unknown value gives null, and the table keeps its reference.
    return it == HandleTable().objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle) {
    std::shared_ptr<HandleObject> removed;
    {
        std::lock_guard<std::mutex> guard(HandleTable().lock);
        auto it = HandleTable().objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == HandleTable().objects.end()) return nullptr;
        removed = std::move(it->second);
        HandleTable().objects.erase(it);
    }
    return removed;  // destroyed outside the lock
}

void ResetHandles() {
    std::map<std::uintptr_t, std::shared_ptr<HandleObject>> old;
    {
        std::lock_guard<std::mutex> guard(HandleTable().lock);
        // The old objects are destroyed when old goes out of scope, after the lock is released.
        old.swap(HandleTable().objects);
        HandleTable().next = FirstHandle;
    }
}

}  // namespace host
