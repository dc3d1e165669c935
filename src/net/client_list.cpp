#include "net/client_list.h"

#include <utility>

#include "platform/last_error.h"

namespace kestrane {

int Connection::Send(std::string_view bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!open_) {
        platform::SetLastError(WSAENOTCONN);
        return SOCKET_ERROR;
    }
    return platform::send(Socket, bytes.data(), static_cast<int>(bytes.size()), 0);
}

void Connection::Release() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!open_) return;
    open_ = false;
    platform::closesocket(Socket);
}

void Connection::Shutdown() {
    std::lock_guard<std::mutex> guard(lock_);
    if (open_) platform::shutdown(Socket, SD_BOTH);
}

bool Connection::Open() const {
    std::lock_guard<std::mutex> guard(lock_);
    return open_;
}

ClientList::~ClientList() {
    for (ClientEntry* e = head_.load(); e;) delete std::exchange(e, e->next_.load());
}

ClientEntry& ClientList::Append(SOCKET socket) {
    auto* entry = new ClientEntry(socket);
    std::lock_guard<std::mutex> guard(appendLock_);
    if (tail_)
        tail_->next_.store(entry, std::memory_order_release);
    else
        head_.store(entry, std::memory_order_release);
    tail_ = entry;
    size_.fetch_add(1, std::memory_order_release);
    return *entry;
}

ClientList& NameClientList() {
    static auto* list = new ClientList;  // never destroyed: walks may run at exit
    return *list;
}

ClientList& SubscriberList() {
    static auto* list = new ClientList;  // never destroyed: walks may run at exit
    return *list;
}

}  // namespace kestrane
