// The host's main: UTF-8 arguments to wide text, then the program's wmain.
#include <string>
#include <vector>

#include "platform/descriptor_limit.h"
#include "platform/entry.h"
#include "platform/text.h"

int main(int argc, char* argv[]) {
    // A network service under a shell's or a unit's default of 1024 runs out
    // long before the machine does.
    platform::RaiseDescriptorLimit();
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(platform::FromUtf8(argv[i]));
    std::vector<wchar_t*> wide;
    for (auto& a : arguments) wide.push_back(a.data());
    wide.push_back(nullptr);
    return wmain(argc, wide.data());
}
