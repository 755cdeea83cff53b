// The visibility probe: whether a process other than the connector sees a
// font's family.
#pragma once

#include <string_view>

namespace velunara::win {

inline constexpr std::string_view probeOption = "--verificar-fonte";

// The child side: enumerates the session's fonts and reports whether either
// name (an empty one is skipped) equals a face name or a full name under
// simple case folding.
bool familyVisible(std::string_view first, std::string_view second);

}  // namespace velunara::win
