// Installation and uninstallation for the current Windows user.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velunara::win {

inline constexpr std::string_view uninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelunariaLetraventoConector";
inline constexpr std::string_view runKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view runValue = "VelunariaLetravento";

// Offers to install the running program into `dir` (the application
// directory), enter it among the user's installed applications, start it at
// every logon and now. No error when the user declined or all went well.
error install(const std::string& dir);

// Offers to stop the connector, remove its registry entries, browser keys
// and stored fonts, and hand the rest to remover.cmd.
error uninstall(const std::string& dir);

// Runs the system's registry tool, hidden, with `args` and waits for it.
// A non-zero exit code gives the error "exit status N".
error reg(std::span<const std::string> args);

}  // namespace velunara::win
