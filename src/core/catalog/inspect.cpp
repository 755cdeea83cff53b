#include "core/catalog/inspect.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/text/unicode.h"

namespace velunara {
namespace {

constexpr std::uint16_t maxTables = 4096;
constexpr std::uint32_t minCmapLength = 4;
constexpr std::uint32_t minHeadLength = 54;
constexpr std::uint32_t maxNameTableLength = 4 * 1024 * 1024;
constexpr std::uint16_t maxNameStringLength = 1024;        // bytes: 512 UTF-16 units
constexpr std::uint16_t englishUnitedStates = 0x0409;

// Big-endian numbers out of a span of bytes. Every access is checked against
// the span, with the range test in a form that cannot overflow; an access
// outside gives nullopt, so no caller can read past the data by mistake.
class bigEndian {
 public:
  explicit bigEndian(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t size() const { return bytes_.size(); }

  std::optional<std::span<const std::uint8_t>> bytes(std::uint64_t at,
                                                     std::uint64_t n) const {
    if (at > bytes_.size() || n > bytes_.size() - at) return std::nullopt;
    return bytes_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
  }
  std::optional<std::uint16_t> u16(std::uint64_t at) const {
    const auto b = bytes(at, 2);
    if (!b) return std::nullopt;
    return static_cast<std::uint16_t>(((*b)[0] << 8) | (*b)[1]);
  }
  std::optional<std::uint32_t> u32(std::uint64_t at) const {
    const auto b = bytes(at, 4);
    if (!b) return std::nullopt;
    return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) |
           (std::uint32_t{(*b)[2]} << 8) | std::uint32_t{(*b)[3]};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// The records of an sfnt file that inspection reads, each decoded from the
// bytes it lies in by its own read(), which checks its own range: a record
// that does not fit gives nullopt, and nothing is read on the strength of
// an earlier check.

// The offset table at the start of the file: the version tag and the number
// of table records that follow it.
struct offsetTable {
  static constexpr std::uint64_t length = 12;
  std::string_view ext;  // ".ttf" or ".otf"; empty for any other version
  std::uint16_t numTables = 0;

  static std::optional<offsetTable> read(const bigEndian& file) {
    const auto version = file.bytes(0, 4);
    const auto tables = file.u16(4);
    if (!version || !tables || file.size() < length) return std::nullopt;
    const std::string_view tag(reinterpret_cast<const char*>(version->data()), 4);
    offsetTable t;
    if (tag == std::string_view("\x00\x01\x00\x00", 4) || tag == "true") {
      t.ext = ".ttf";
    } else if (tag == "OTTO") {
      t.ext = ".otf";
    }
    t.numTables = *tables;
    return t;
  }
};

// One entry of the table directory: a table's tag and where it lies.
struct tableRecord {
  static constexpr std::uint64_t length = 16;
  std::string_view tag;  // a view of the directory's bytes
  std::uint32_t offset = 0;
  std::uint32_t size = 0;

  // The `index`th record of `directory`.
  static std::optional<tableRecord> read(const bigEndian& directory, std::uint64_t index) {
    const auto at = index * length;  // index < 4096: exact
    const auto tag = directory.bytes(at, 4);
    const auto offset = directory.u32(at + 8);
    const auto size = directory.u32(at + 12);
    if (!tag || !offset || !size) return std::nullopt;
    return tableRecord{std::string_view(reinterpret_cast<const char*>(tag->data()), 4), *offset,
                       *size};
  }

  // Whether the table lies within the first `fileSize` bytes. Both numbers
  // are below 2^32, so their sum is exact in 64 bits; a negative size fails
  // this for every table.
  bool within(std::int64_t fileSize) const {
    return std::int64_t{offset} + std::int64_t{size} <= fileSize;
  }
};

// The name table's header: how many name records follow it, and where the
// strings they point into begin.
struct nameTableHeader {
  static constexpr std::uint64_t length = 6;  // format, count, storageOffset
  std::uint16_t count = 0;
  std::uint16_t storageOffset = 0;

  static std::optional<nameTableHeader> read(const bigEndian& table) {
    const auto count = table.u16(2);
    const auto storage = table.u16(4);
    if (!count || !storage) return std::nullopt;
    return nameTableHeader{*count, *storage};
  }
};

// One name record, and the string it points to.
struct nameRecord {
  static constexpr std::uint64_t length = 12;
  std::uint16_t platformID = 0;
  std::uint16_t languageID = 0;
  std::uint16_t nameID = 0;
  std::uint16_t stringLength = 0;
  std::uint16_t stringOffset = 0;  // from the start of the string storage

  // The `index`th record after the table's header.
  static std::optional<nameRecord> read(const bigEndian& table, std::uint64_t index) {
    const auto record = table.bytes(nameTableHeader::length + index * length, length);
    if (!record) return std::nullopt;
    const bigEndian r(*record);
    const auto platform = r.u16(0), language = r.u16(4), name = r.u16(6), size = r.u16(8),
               offset = r.u16(10);
    if (!platform || !language || !name || !size || !offset) return std::nullopt;
    return nameRecord{*platform, *language, *name, *size, *offset};
  }

  // The string's bytes within `table`; nullopt when they lie outside it.
  std::optional<std::span<const std::uint8_t>> string(const bigEndian& table,
                                                      const nameTableHeader& h) const {
    return table.bytes(std::uint64_t{h.storageOffset} + stringOffset, stringLength);
  }
};

std::unexpected<error> reject() { return std::unexpected(notAFontError()); }

// Fills `out` from `offset`; false on an error or when the data ends first.
bool readFull(const readerAt& file, std::uint64_t offset,
              std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto n = file.readAt(offset, out);
    if (!n || *n == 0 || *n > out.size()) return false;
    offset += *n;
    out = out.subspan(*n);
  }
  return true;
}

// A name string as stored: UTF-16 big-endian (an odd last byte is ignored),
// decoded with U+FFFD for every unpaired surrogate, then stripped of
// characters below U+0020 and of U+007F wherever they stand, then trimmed of
// White_Space at both ends.
std::string decodeName(std::span<const std::uint8_t> raw) {
  std::u16string units(raw.size() / 2, u'\0');
  for (std::size_t k = 0; k < units.size(); ++k) {
    units[k] = static_cast<char16_t>((raw[2 * k] << 8) | raw[2 * k + 1]);
  }
  // Filtering after decoding matters: a control unit between a high and a low
  // surrogate leaves two lone surrogates, not a pair. In the UTF-8 result the
  // filtered characters are single bytes that never occur inside a sequence.
  std::string text = unicode::fromUTF16(units);
  std::erase_if(text, [](char b) {
    const auto u = static_cast<unsigned char>(b);
    return u < 0x20 || u == 0x7F;
  });
  return unicode::trimWhiteSpace(text);
}

// How well a name record serves as the family (name IDs 4, 16, 1, best
// first) and the menu name (16, 1), US English breaking ties; 0 for a
// record that serves neither.
int nameScore(const nameRecord& r) {
  int score;
  switch (r.nameID) {
    case 1: score = 2; break;   // font family
    case 16: score = 4; break;  // typographic family
    case 4: score = 6; break;   // full font name
    default: return 0;
  }
  if (r.platformID != 0 && r.platformID != 3) return 0;
  if (r.languageID == englishUnitedStates) ++score;
  return score;
}

}  // namespace

std::expected<inspection, error> inspect(const readerAt& file, std::int64_t size) {
  inspection result;

  std::uint8_t headerBytes[offsetTable::length];
  if (!readFull(file, 0, headerBytes)) return reject();
  const auto header = offsetTable::read(bigEndian(headerBytes));
  if (!header || header->ext.empty()) return reject();
  result.ext = header->ext;
  if (header->numTables == 0 || header->numTables > maxTables) return reject();

  std::vector<std::uint8_t> directoryBytes(header->numTables * tableRecord::length);
  if (!readFull(file, offsetTable::length, directoryBytes)) return reject();
  const bigEndian directory(directoryBytes);

  bool cmapPresent = false, headPresent = false, haveName = false;
  std::vector<std::uint8_t> nameBytes;
  for (std::uint64_t i = 0; i < header->numTables; ++i) {
    const auto table = tableRecord::read(directory, i);
    if (!table || !table->within(size)) return reject();
    if (table->tag == "cmap") {
      cmapPresent = table->size >= minCmapLength;
    } else if (table->tag == "head") {
      headPresent = table->size >= minHeadLength;
    } else if (table->tag == "name") {
      if (table->size < nameTableHeader::length || table->size > maxNameTableLength) {
        return reject();
      }
      nameBytes.resize(table->size);
      if (!readFull(file, table->offset, nameBytes)) return reject();
      haveName = true;
    }
  }
  if (!headPresent || !cmapPresent || !haveName) return reject();

  const bigEndian names(nameBytes);
  const auto nameHeader = nameTableHeader::read(names);
  if (!nameHeader) return reject();
  // Every record must be there, even those whose strings are skipped.
  if (names.size() < nameTableHeader::length + nameRecord::length * nameHeader->count) {
    return reject();
  }

  int familyScore = 0, menuScore = 0;
  for (std::uint64_t j = 0; j < nameHeader->count; ++j) {
    const auto record = nameRecord::read(names, j);
    if (!record) return reject();
    const auto raw = record->string(names, *nameHeader);
    if (!raw) continue;
    if (record->stringLength == 0 || record->stringLength > maxNameStringLength) continue;
    const int score = nameScore(*record);
    if (score == 0) continue;

    const bool forFamily = familyScore < score;
    const bool forMenu = record->nameID != 4 && menuScore < score;
    if (!forFamily && !forMenu) continue;  // not worth decoding

    std::string text = decodeName(*raw);
    if (text.empty()) continue;
    if (forFamily) {
      result.family = text;
      familyScore = score;
    }
    if (forMenu) {
      result.menu = std::move(text);
      menuScore = score;
    }
  }
  return result;
}

}  // namespace velunara
