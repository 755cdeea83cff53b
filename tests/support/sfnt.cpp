/*
 * Assembles sfnt files byte by byte in big-endian order. The text form of minimalFont turns its
 * names into records, the record form adds two zero-filled tables and the output of nameTable, and
 * buildFont lays it all out behind a directory. Counts, offsets and lengths are cast to their
 * field widths without a check, so oversized input wraps instead of failing.
 */
#include "support/sfnt.h"

#include <algorithm>
#include <cstring>

#include "base/text/unicode.h"

namespace velunara::testing {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// A shorter tag is filled up with spaces and a longer one is cut, so the fields after it keep
// their place.
void putTag(std::vector<std::uint8_t>& out, std::string_view tag) {
  for (std::size_t i = 0; i < 4; ++i) {
    out.push_back(i < tag.size() ? static_cast<std::uint8_t>(tag[i]) : ' ');
  }
}

}  // namespace

std::vector<std::uint8_t> buildFont(std::span<const sfntTable> tables,
                                    std::string_view version) {
  std::vector<std::uint8_t> out;
  putTag(out, version);
  put16(out, static_cast<std::uint16_t>(tables.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  // This pass only predicts where the next loop will put the data, so both must round up the same
  // way. With minimalFont's three tables the data starts at 12 + 48 = 60: cmap at 60, head at 64,
  // and name at 120, because head ends at 118.
  std::size_t offset = 12 + 16 * tables.size();
  for (const auto& t : tables) {
    offset = (offset + 3) & ~std::size_t{3};
    putTag(out, t.tag);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(offset));
    put32(out, static_cast<std::uint32_t>(t.data.size()));
    offset += t.data.size();
  }
  for (const auto& t : tables) {
    out.resize((out.size() + 3) & ~std::size_t{3});
    out.insert(out.end(), t.data.begin(), t.data.end());
  }
  return out;
}

std::vector<std::uint8_t> nameTable(std::span<const nameRecord> records) {
  std::vector<std::uint8_t> out, storage;
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(records.size()));
  put16(out, static_cast<std::uint16_t>(6 + 12 * records.size()));
  for (const auto& r : records) {
    put16(out, r.platformID);
    put16(out, r.encodingID);
    put16(out, r.languageID);
    put16(out, r.nameID);
    // An overriding length changes this field alone; the next record's offset still follows from
    // the bytes really stored.
    put16(out, r.length.value_or(static_cast<std::uint16_t>(2 * r.text.size())));
    put16(out, static_cast<std::uint16_t>(storage.size()));
    for (const char16_t u : r.text) put16(storage, u);
  }
  out.insert(out.end(), storage.begin(), storage.end());
  return out;
}

std::vector<std::uint8_t> minimalFont(std::span<const nameRecord> records,
                                      std::string_view version) {
  const sfntTable tables[] = {
      {"cmap", std::vector<std::uint8_t>(4)},
      {"head", std::vector<std::uint8_t>(54)},
      {"name", nameTable(records)},
  };
  return buildFont(tables, version);
}

std::vector<std::uint8_t> minimalFont(std::string_view familyUTF8,
                                      std::string_view fullNameUTF8,
                                      std::string_view version) {
  std::vector<nameRecord> records{{.nameID = 1, .text = unicode::toUTF16(familyUTF8)}};
  if (!fullNameUTF8.empty()) {
    records.push_back({.nameID = 4, .text = unicode::toUTF16(fullNameUTF8)});
  }
  return minimalFont(records, version);
}

}  // namespace velunara::testing
