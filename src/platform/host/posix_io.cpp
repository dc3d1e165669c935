/*
 * Implements the descriptor owner's reset and the full-write helpers; WriteAll and SendAll share
 * one loop that retries on EINTR and moves past each partial write until every byte is out.
 */
#include "platform/host/posix_io.h"

#include <sys/socket.h>
#include <unistd.h>

namespace host {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

template <typename Put>
bool PutAll(std::string_view bytes, Put put) {
    while (!bytes.empty()) {
        ssize_t n = RetryOnEintr([&] { return put(bytes); });
        if (n < 0) return false;
        // A call that accepts zero bytes would loop forever, so it fails as EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool WriteAll(int fd, std::string_view bytes) {
    return PutAll(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

bool SendAll(int fd, std::string_view bytes) {
    return PutAll(bytes, [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

}  // namespace host
