// The two environment variables the program reads.
#pragma once

#include <string>

namespace velunara::win {

// The value of `name` in UTF-8; empty when it is not set.
std::string environment(const wchar_t* name);

// %SystemRoot%\System32\<tool>: where the system's own tools live.
std::string systemTool(const char* tool);

}  // namespace velunara::win
