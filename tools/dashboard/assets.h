// The page's files, built into the program so it needs nothing beside it.
#pragma once

#include <string_view>
#include <vector>

namespace kestrane::dashboard {

struct Asset {
    std::string_view Path;  // "/index.html"
    std::string_view Type;
    std::string_view Body;
};
const std::vector<Asset>& Assets();

}  // namespace kestrane::dashboard
