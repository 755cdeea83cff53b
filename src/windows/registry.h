// The connector's entries in the current user's registry, written and
// removed through the system's registry tool.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velunara::win {

// The entry in the user's list of installed applications.
inline constexpr std::string_view uninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelunariaLetraventoConector";
// The value that starts the connector at every logon.
inline constexpr std::string_view runKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view runValue = "VelunariaLetravento";

// Runs the system's registry tool, hidden, with `args` and waits for it.
// A non-zero exit code gives the error "exit status N".
error reg(std::span<const std::string> args);

}  // namespace velunara::win
