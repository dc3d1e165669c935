// Standard output family: one writer for the whole program.
//
// Contract: WriteStandardOutput writes the text to standard output as UTF-8
// (wide text is converted; narrow text is written as it is), nothing added,
// whole, from any thread. Wide and narrow writes can be mixed freely. On the
// host, tests can capture what is written instead.
#pragma once

#include <string_view>

namespace platform {
void WriteStandardOutput(std::wstring_view text);
void WriteStandardOutput(std::string_view text);
}  // namespace platform
