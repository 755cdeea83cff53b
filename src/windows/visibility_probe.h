// The visibility probe: whether a process other than the connector sees a
// font's family. The connector (the parent side) starts a second copy of the
// program with the probe's command line; that copy (the child side) looks
// the family up in the session's fonts and answers through its exit code.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/records.h"

namespace velunara::app {

inline constexpr std::string_view probeOption = "--verificar-fonte";

// The child side: enumerates the session's fonts and reports whether either
// name (an empty one is skipped) equals a face name or a full name under
// simple case folding.
bool familyVisible(std::string_view first, std::string_view second);

// ---------------------------------------------------------------- parent side

// How long an upload's answer waits for the probe child.
inline constexpr std::chrono::milliseconds probeTimeLimit{10000};

// Starts the program's own executable with "--verificar-fonte", the font's
// Menu and its Family (an empty Menu as an empty entry) and reads the
// answer from its exit code: 0 true, 2 false. Every other outcome (no own
// path, a failed start, an overrun of probeTimeLimit, after which the child
// is terminated, any other exit code) gives nullopt.
std::optional<bool> checkOtherProcess(const font& f);

// The same with the executable and the time limit given, so that tests can
// put other programs and shorter limits in their place.
std::optional<bool> checkOtherProcess(const font& f, const std::string& program,
                                      std::chrono::milliseconds limit);

}  // namespace velunara::app
