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

Table& T() {
    static Table* table = new Table;  // never destroyed: handles outlive main
    return *table;
}

}  // namespace

HANDLE AddHandle(std::shared_ptr<HandleObject> object) {
    std::lock_guard<std::mutex> guard(T().lock);
    std::uintptr_t value = T().next;
    T().next += 4;
    T().objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> FindHandle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(T().lock);
    auto it = T().objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == T().objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle) {
    std::shared_ptr<HandleObject> removed;
    {
        std::lock_guard<std::mutex> guard(T().lock);
        auto it = T().objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == T().objects.end()) return nullptr;
        removed = std::move(it->second);
        T().objects.erase(it);
    }
    return removed;  // destroyed outside the lock
}

void ResetHandles() {
    std::map<std::uintptr_t, std::shared_ptr<HandleObject>> old;
    {
        std::lock_guard<std::mutex> guard(T().lock);
        old.swap(T().objects);
        T().next = FirstHandle;
    }
}

}  // namespace host
