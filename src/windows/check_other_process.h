// The parent side of the visibility probe: asks a second copy of the program
// whether a font is visible outside the connector.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/catalog/records.h"

namespace velunara::win {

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

}  // namespace velunara::win
