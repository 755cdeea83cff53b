// The two environment variables the program reads.
#pragma once

#include <string>
#include <string_view>

namespace velunara::app {

// The value of `name` in UTF-8; empty when it is not set.
std::string environment(const wchar_t* name);

// %SystemRoot%\System32\<tool>: where the system's own tools live.
std::string systemTool(const char* tool);

// The application directory under `localAppData` (the value of
// LocalAppData): its Velunaria\Conector folder, joined so that a value
// ending in a separator gives no doubled one.
std::string applicationDirectory(std::string_view localAppData);

}  // namespace velunara::app
