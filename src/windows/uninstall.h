// Uninstallation for the current Windows user.
#pragma once

#include <string>

#include "base/error.h"

namespace velunara::app {

// Offers to stop the connector, remove its registry entries, browser keys
// and stored fonts, and hand the rest to remover.cmd, which removes the
// installed file and the emptied directories once this process has ended.
// No error when the user declined or the script was started.
error uninstall(const std::string& dir);

}  // namespace velunara::app
