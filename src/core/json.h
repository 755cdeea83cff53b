// The one JSON dialect of the program, for files and HTTP bodies alike.
//
// Writing: compact UTF-8; records in field order; maps in ascending key
// order; <, >, &, U+2028 and U+2029 escaped as \u003c, \u003e, \u0026,
// \u2028, \u2029; invalid UTF-8 written as U+FFFD.
// Reading: invalid UTF-8 read as U+FFFD; strict syntax (an empty input or
// anything but white space after the value is an error); record members
// matched without regard to letter case, a later duplicate winning (see
// records.h); null leaves a field, record or list empty.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/records.h"

namespace velunara::json {

// Encodes `value` in the dialect.
std::expected<std::string, error> encode(const nlohmann::ordered_json& value);

// `text` with every maximal ill-formed UTF-8 subsequence replaced by U+FFFD
// (the same replacement the encoder makes).
std::string toValidUTF8(std::string_view text);

// A parsed JSON value. Unlike nlohmann's objects it keeps every member of an
// object in document order, duplicates included, which the reading rules
// need: the later of two members wins even when their names differ in case.
struct member;
struct node {
  enum class kind { null, boolean, number, string, array, object };
  kind type = kind::null;
  bool boolean = false;  // for kind::boolean
  std::string text;      // for kind::string (valid UTF-8)
  std::vector<node> elements;                          // for kind::array
  // std::pair<std::string, node> would need node complete here (clang and
  // libstdc++ refuse it); a vector of a declared-only struct does not.
  std::vector<member> members;  // for kind::object
};

// One object member, named like std::pair's fields so that structured
// bindings and .first/.second read alike.
struct member {
  std::string first;
  node second;
};

// Parses one JSON text strictly, after toValidUTF8. Nesting deeper than
// maxDepth is refused: the program's own files are two levels deep, and the
// limit keeps a damaged file from exhausting the stack.
inline constexpr std::size_t maxDepth = 512;
std::expected<node, error> parse(std::string_view text);

// ativas.json: an object from font identifier to font record. nullopt when
// the text is the JSON null. Errors: syntax, a top level that is not an
// object, a record that is neither an object nor null, a field that is
// neither a string nor null. Entries are not validated here.
std::expected<std::optional<std::map<std::string, font>>, error> decodeCatalog(
    std::string_view text);
// The map as ativas.json holds it; an empty map gives exactly {}.
std::expected<std::string, error> encodeCatalog(const std::map<std::string, font>& fonts);

// A list of texts (navegadores.json). Null gives an empty list, and so does
// a null element an empty text; anything else that is not an array of
// strings is an error.
std::expected<std::vector<std::string>, error> decodeStringList(std::string_view text);
// An empty list gives exactly [].
std::expected<std::string, error> encodeStringList(const std::vector<std::string>& list);

}  // namespace velunara::json
