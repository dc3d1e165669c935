// The descriptor limit on Windows: sockets come from memory, not a table.
#include "platform/descriptor_limit.h"

#include <cstdint>

namespace platform {
std::size_t DescriptorLimit() { return SIZE_MAX; }
}  // namespace platform
