// The catalog's vocabulary: font identifiers and the font records, with their
// JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace velunara {

namespace json {
struct node;
}

// Whether `text` has the form of a font identifier (and of a pairing
// token): exactly 64 characters, each 0-9 or a-f.
bool validID(std::string_view text);

// `bytes` as lower-case hexadecimal, high nibble first.
std::string hexLower(std::span<const std::uint8_t> bytes);

// The stored font record; one entry of ativas.json.
struct font {
  std::string ID;      // "id": SHA-256 of the stored file, validID form
  std::string Family;  // "family": the name shown to the user
  std::string Ext;     // "ext": ".ttf" or ".otf"
  std::string Menu;    // "menu", left out when empty: the name-table family
};

// A font as listed to the web application.
struct view : font {
  bool Active = false;  // "active": registered in the session by us now
};

// JSON form, members in field order, "menu" left out when empty. Found by
// nlohmann through ADL, so `nlohmann::ordered_json j = record;` works, and
// so do vectors of records and std::map<std::string, font> (keys ascending).
void to_json(nlohmann::ordered_json& j, const font& f);
void to_json(nlohmann::ordered_json& j, const view& v);

// A record from a parsed JSON value (json::parse). Member names match
// without regard to letter case, a later duplicate wins, other members are
// ignored; null (for the record or a member) leaves it empty; a record that
// is not an object and a member of the wrong type are errors.
std::expected<font, error> fontFromJSON(const json::node& value);
std::expected<view, error> viewFromJSON(const json::node& value);

}  // namespace velunara
