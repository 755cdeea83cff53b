// The serving role: the connector proper.
#pragma once

#include <string>

#include "base/error.h"
#include "core/http/server.h"

namespace velunara::app {

// How long running requests may take to finish once a stop was asked for.
inline constexpr auto shutdownGrace = std::chrono::seconds(3);

// Serves until another process signals the stop event; no error means an
// orderly stop. `dir` is the application directory. The settings are the
// product's fixed ones; tests may pass shorter durations.
error serve(const std::string& dir, const http::settings& settings = {});

}  // namespace velunara::app
