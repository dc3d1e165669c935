// The descriptor limit on the host: RLIMIT_NOFILE.
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cstdint>

namespace platform {

std::size_t DescriptorLimit() {
    rlimit limit{};
    // SIZE_MAX stands for no limit, and also for a failed getrlimit.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t RaiseDescriptorLimit() {
    rlimit limit{};
    // The soft limit rises to the hard limit. A failed setrlimit is ignored, since the limit is
    // read again.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return DescriptorLimit();
}

}  // namespace platform
