// Installation and uninstallation for the current Windows user.
#pragma once

#include <string>

#include "core/error.h"

namespace velunara::win {

// Offers to install the running program into `dir` and start it.
error install(const std::string& dir);
// Offers to stop the connector and remove what it stored and registered.
error uninstall(const std::string& dir);

}  // namespace velunara::win
