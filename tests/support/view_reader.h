// Reading the connector's answers back: the program writes views (the list
// and upload answers) but never reads one, so the reader lives with the
// tests and the fuzz harness that check those answers.
#pragma once

#include <expected>

#include "base/error.h"
#include "core/catalog/records.h"
#include "core/text/json.h"

namespace velunara::testing {

// A view from a parsed JSON value, by the rules of fontFromJSON, with the
// member "active" (any letter case, a later duplicate wins) read as a
// boolean; null, or no such member, gives false.
std::expected<view, error> viewFromJSON(const json::node& value);

}  // namespace velunara::testing
