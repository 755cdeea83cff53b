#include "core/catalog/inspect.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/text/unicode.h"

namespace velunara {
namespace {

constexpr std::uint16_t maxTables = 4096;
constexpr std::uint32_t minCmapLength = 4;
constexpr std::uint32_t minHeadLength = 54;
constexpr std::uint32_t minNameTableLength = 6;            // format, count, storageOffset
constexpr std::uint32_t maxNameTableLength = 4 * 1024 * 1024;
constexpr std::uint64_t tableRecordLength = 16;
constexpr std::uint64_t nameRecordLength = 12;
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

}  // namespace

std::expected<inspection, error> inspect(const readerAt& file, std::int64_t size) {
  inspection result;

  std::uint8_t header[12];
  if (!readFull(file, 0, header)) return reject();
  const std::string_view version(reinterpret_cast<const char*>(header), 4);
  if (version == std::string_view("\x00\x01\x00\x00", 4) || version == "true") {
    result.ext = ".ttf";
  } else if (version == "OTTO") {
    result.ext = ".otf";
  } else {
    return reject();
  }
  const std::uint16_t numTables = *bigEndian(header).u16(4);
  if (numTables == 0 || numTables > maxTables) return reject();

  std::vector<std::uint8_t> directoryBytes(numTables * tableRecordLength);
  if (!readFull(file, sizeof header, directoryBytes)) return reject();
  const bigEndian directory(directoryBytes);

  bool cmapPresent = false, headPresent = false, haveName = false;
  std::vector<std::uint8_t> nameBytes;
  for (std::uint64_t at = 0; at < directory.size(); at += tableRecordLength) {
    const auto tag = directory.bytes(at, 4);
    const auto offset = directory.u32(at + 8);
    const auto length = directory.u32(at + 12);
    if (!tag || !offset || !length) return reject();
    // Both are below 2^32, so the sum is exact in 64 bits; a negative size
    // fails this for every table.
    const std::int64_t end = std::int64_t{*offset} + std::int64_t{*length};
    if (size < end) return reject();

    const std::string_view name(reinterpret_cast<const char*>(tag->data()), 4);
    if (name == "cmap") {
      cmapPresent = *length >= minCmapLength;
    } else if (name == "head") {
      headPresent = *length >= minHeadLength;
    } else if (name == "name") {
      if (*length < minNameTableLength || *length > maxNameTableLength) return reject();
      nameBytes.resize(*length);
      if (!readFull(file, *offset, nameBytes)) return reject();
      haveName = true;
    }
  }
  if (!headPresent || !cmapPresent || !haveName) return reject();

  const bigEndian names(nameBytes);
  const std::uint16_t count = *names.u16(2);
  if (names.size() < 6 + nameRecordLength * count) return reject();
  const std::uint16_t storageOffset = *names.u16(4);

  int familyScore = 0, menuScore = 0;
  for (std::uint64_t j = 0; j < count; ++j) {
    const auto record = names.bytes(6 + nameRecordLength * j, nameRecordLength);
    if (!record) return reject();  // cannot happen after the count test
    const bigEndian r(*record);
    const std::uint16_t platformID = *r.u16(0);
    const std::uint16_t languageID = *r.u16(4);
    const std::uint16_t nameID = *r.u16(6);
    const std::uint16_t length = *r.u16(8);
    const std::uint64_t start = std::uint64_t{storageOffset} + *r.u16(10);

    const auto raw = names.bytes(start, length);
    if (!raw) continue;
    if (length == 0 || length > maxNameStringLength) continue;
    int score;
    switch (nameID) {
      case 1: score = 2; break;   // font family
      case 16: score = 4; break;  // typographic family
      case 4: score = 6; break;   // full font name
      default: continue;
    }
    if (platformID != 0 && platformID != 3) continue;
    if (languageID == englishUnitedStates) ++score;

    const bool forFamily = familyScore < score;
    const bool forMenu = nameID != 4 && menuScore < score;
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
