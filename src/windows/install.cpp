#include "windows/install.h"

namespace velunara::win {

// Installation and uninstallation are being built; until then both roles
// end without touching anything.
error install(const std::string&) { return {}; }
error uninstall(const std::string&) { return {}; }

}  // namespace velunara::win
