// Files of the Debian host that tests read (real fonts, Unicode data). Under
// Wine the host's root is drive Z:, so the same test finds them there.
#pragma once

#include <string>
#include <string_view>

namespace velunara::testing {

// `linuxPath` (absolute, with '/') as this process can open it: the path
// itself natively, "Z:\..." under Wine; empty when the file is in neither
// place.
std::string hostFile(std::string_view linuxPath);

}  // namespace velunara::testing
