/*
 * Lets fontFromJSON read the record part, then goes over the members itself for the one extra
 * flag; an error from either step ends the read.
 */
#include "support/view_reader.h"

#include <string>

#include "core/text/ascii.h"

namespace velunara::testing {

std::expected<view, error> viewFromJSON(const json::node& value) {
  auto record = fontFromJSON(value);
  if (!record) return std::unexpected(record.error());
  view v{*record};
  if (value.type != json::node::kind::object) return v;
  for (const auto& [name, member] : value.members) {
    if (!ascii::equalFold(name, "active")) continue;
    // A null overwrites an earlier value: {"active":true,"ACTIVE":null} gives false.
    if (member.type == json::node::kind::null) {
      v.Active = false;
    } else if (member.type == json::node::kind::boolean) {
      v.Active = member.boolean;
    } else {
      return std::unexpected(error::make("json: cannot read the member \"active\" as a boolean"));
    }
  }
  return v;
}

}  // namespace velunara::testing
