/*
 * Turns font records and the catalog map into JSON and back. Writing is layered: the member
 * writers emit fields without braces, the record writers add the braces, and the array and catalog
 * writers repeat those for each entry. Reading runs the other way, from parsed text through each
 * record to its text fields, and the first error found ends the whole decode, so a caller gets a
 * complete map or none.
 */
#include "core/catalog/records.h"

#include "core/text/ascii.h"
#include "core/text/hex.h"

namespace velunara {

bool validID(std::string_view text) {
  // Decoding as hexadecimal accepts both letter cases and must yield 32
  // bytes; the lower-case test then rejects A-F. Together: 64 of 0-9a-f.
  return text.size() == 64 && lowerHexDigits(text);
}

void writeFontMembers(json::writer& w, const font& f) {
  w.key("id").string(f.ID);
  w.key("family").string(f.Family);
  w.key("ext").string(f.Ext);
  if (!f.Menu.empty()) w.key("menu").string(f.Menu);
}

void writeViewMembers(json::writer& w, const view& v) {
  // The view is passed as its font base, so the shared members come first and "active" follows
  // them.
  writeFontMembers(w, v);
  w.key("active").boolean(v.Active);
}

void writeFont(json::writer& w, const font& f) {
  w.beginObject();
  writeFontMembers(w, f);
  w.endObject();
}

void writeView(json::writer& w, const view& v) {
  w.beginObject();
  writeViewMembers(w, v);
  w.endObject();
}

void writeViews(json::writer& w, std::span<const view> views) {
  w.beginArray();
  for (const view& v : views) writeView(w, v);
  w.endArray();
}

namespace {

const char* kindName(json::node::kind k) {
  switch (k) {
    case json::node::kind::null: return "null";
    case json::node::kind::boolean: return "a boolean";
    case json::node::kind::number: return "a number";
    case json::node::kind::string: return "a string";
    case json::node::kind::array: return "an array";
    case json::node::kind::object: return "an object";
  }
  // The switch has no default, so this is reached only by a value outside the listed kinds.
  return "a value";
}

error wrongType(std::string_view what, const json::node& v) {
  return error::make("json: cannot read " + std::string(kindName(v.type)) +
                     " as " + std::string(what));
}

// Fills one text field; a later member overwrites an earlier one.
error readText(const json::node& v, std::string_view name, std::string& field) {
  switch (v.type) {
    // Null clears the field instead of skipping it, so {"menu":"A","MENU":null} ends with an empty
    // menu.
    case json::node::kind::null: field.clear(); return {};
    case json::node::kind::string: field = v.text; return {};
    default: return wrongType("the text member \"" + std::string(name) + "\"", v);
  }
}

// Reads the members of font into `f`.
error readFont(const json::node& value, font& f) {
  if (value.type == json::node::kind::null) return {};
  if (value.type != json::node::kind::object) return wrongType("a font record", value);
  for (const auto& [name, v] : value.members) {
    error err;
    if (ascii::equalFold(name, "id")) {
      err = readText(v, "id", f.ID);
    } else if (ascii::equalFold(name, "family")) {
      err = readText(v, "family", f.Family);
    } else if (ascii::equalFold(name, "ext")) {
      err = readText(v, "ext", f.Ext);
    } else if (ascii::equalFold(name, "menu")) {
      err = readText(v, "menu", f.Menu);
    }
    // An unknown name leaves err unset and the loop goes on. A wrong type stops here with f partly
    // filled; fontFromJSON then drops it.
    if (err) return err;
  }
  return {};
}

}  // namespace

std::expected<font, error> fontFromJSON(const json::node& value) {
  font f;
  if (error err = readFont(value, f)) return std::unexpected(err);
  return f;
}

std::expected<std::optional<std::map<std::string, font>>, error> decodeCatalog(
    std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  // Kept apart from {}, which gives an empty map and not nullopt.
  if (doc->type == json::node::kind::null) return std::nullopt;
  if (doc->type != json::node::kind::object) {
    return std::unexpected(error::make("json: the font list is not an object"));
  }
  std::map<std::string, font> fonts;
  // The key is not compared with the record's own "id", so the two may differ; a null record is
  // stored under its key with empty fields.
  for (const auto& [id, value] : doc->members) {
    auto record = fontFromJSON(value);
    if (!record) return std::unexpected(record.error());
    // A repeated key replaces the whole record without merging: if the first sets only "family"
    // and the second only "ext", Family ends up empty.
    fonts.insert_or_assign(id, std::move(*record));
  }
  return fonts;
}

void encodeCatalog(const std::map<std::string, font>& fonts, std::string& out) {
  out.clear();
  json::writer w(out);
  w.beginObject();
  for (const auto& [id, f] : fonts) {
    w.key(id);
    writeFont(w, f);
  }
  w.endObject();
}

}  // namespace velunara
