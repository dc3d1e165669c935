// Plain POSIX descriptors inside the host layer: an owner, the retry after a
// signal, and writes that hand over every byte.
#pragma once

#include <cerrno>
#include <string_view>
#include <utility>

namespace host {

// Owns one descriptor; closes it when it goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_;
};

// Runs `call` again while it fails with EINTR; its last result.
template <typename Call>
auto RetryOnEintr(Call call) {
    auto result = call();
    while (result < 0 && errno == EINTR) result = call();
    return result;
}

// An accept or open that failed for want of descriptors or memory: worth
// retrying once some come back, after a pause of ExhaustionPauseMs (the
// listener stays ready meanwhile, so retrying at once would spin).
inline bool OutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
inline constexpr int ExhaustionPauseMs = 100;

// Writes (or sends, never raising SIGPIPE) every byte; false with errno set
// when the descriptor refuses before the end.
bool WriteAll(int fd, std::string_view bytes);
bool SendAll(int fd, std::string_view bytes);

}  // namespace host
