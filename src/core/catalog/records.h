// The catalog's vocabulary: font identifiers and the font records, with
// their JSON form and the shape of the catalog's stored file (ativas.json),
// over the JSON dialect of json.h.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/text/json.h"

namespace velunara {

// Whether `text` has the form of a font identifier: exactly 64 characters,
// each 0-9 or a-f.
bool validID(std::string_view text);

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

// The members of a record's JSON object in field order, "menu" left out
// when empty, without the braces: an answer may extend a record with
// members of its own.
void writeFontMembers(json::writer& w, const font& f);
void writeViewMembers(json::writer& w, const view& v);
// The record as one JSON object.
void writeFont(json::writer& w, const font& f);
void writeView(json::writer& w, const view& v);
// The views as a JSON array in the given order; none gives [].
void writeViews(json::writer& w, std::span<const view> views);

// A record from a parsed JSON value (json::parse). Member names match
// without regard to letter case, a later duplicate wins, other members are
// ignored; null (for the record or a member) leaves it empty; a record that
// is not an object and a member of the wrong type are errors.
std::expected<font, error> fontFromJSON(const json::node& value);

// ativas.json: an object from font identifier to font record. nullopt when
// the text is the JSON null. Errors: syntax, a top level that is not an
// object, a record that is neither an object nor null, a field that is
// neither a string nor null. Entries are not validated here.
std::expected<std::optional<std::map<std::string, font>>, error> decodeCatalog(
    std::string_view text);
// Replaces the content of `out` with the map as ativas.json holds it, keys
// ascending; an empty map gives exactly {}. `out` keeps its capacity, so a
// buffer used again is not grown again.
void encodeCatalog(const std::map<std::string, font>& fonts, std::string& out);

}  // namespace velunara
