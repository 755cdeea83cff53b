// Small sfnt files built in memory for tests: a header, a table directory and
// the tables given, with a name table built from records. The 'cmap' and
// 'head' tables of minimalFont are only long enough to pass inspection; such
// files are not usable by a real font system.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "support/memory_streams.h"

namespace velunara::testing {

inline constexpr std::string_view trueTypeVersion{"\x00\x01\x00\x00", 4};

struct sfntTable {
  std::string tag;  // four bytes
  std::vector<std::uint8_t> data;
};

// Builds the file: 12-byte header with `version` and the table count, the
// directory in the given order, then each table's bytes at a 4-byte aligned
// offset. Checksums and the search fields are zero.
std::vector<std::uint8_t> buildFont(std::span<const sfntTable> tables,
                                    std::string_view version = trueTypeVersion);

struct nameRecord {
  std::uint16_t nameID = 1;
  std::u16string text;  // stored as UTF-16 big-endian
  std::uint16_t languageID = 0x0409;
  std::uint16_t platformID = 3;
  std::uint16_t encodingID = 1;
  // The length field in bytes when it should differ from the text's (odd,
  // too long, running past the table).
  std::optional<std::uint16_t> length;
};

// A format 0 name table holding `records` in the given order, strings stored
// one after another behind the records.
std::vector<std::uint8_t> nameTable(std::span<const nameRecord> records);

// A font with a 4-byte 'cmap', a 54-byte 'head' and a name table of `records`.
std::vector<std::uint8_t> minimalFont(std::span<const nameRecord> records,
                                      std::string_view version = trueTypeVersion);

// A minimal font whose platform 3 English (United States) records name the
// family (nameID 1) and, when not empty, the full name (nameID 4).
std::vector<std::uint8_t> minimalFont(std::string_view familyUTF8,
                                      std::string_view fullNameUTF8 = {},
                                      std::string_view version = trueTypeVersion);

}  // namespace velunara::testing
