// The connector's entries in the current user's registry, written and
// removed through the system's registry tool.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velunara::app {

// Runs the system's registry tool, hidden, with `args` and waits for it.
// A non-zero exit code gives the error "exit status N".
error reg(std::span<const std::string> args);

}  // namespace velunara::app
