/*
 * Converts between UTF-8, UTF-16 and code points, and trims, cuts and compares text on that basis.
 * UTF-8 is read through decodeAt, which does not fail: a malformed byte counts as U+FFFD with
 * length 1, so the loops always advance. UTF-8 is written code point by code point through
 * appendUTF8, which replaces what cannot be encoded. trimWhiteSpace is different: it returns a
 * slice of the original bytes, malformed ones included.
 */
#include "base/text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace velunara::unicode {
namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Covers every stride-th code point from lo to hi, both included; delta is added to reach the
// folded form.
struct foldRun {
  std::uint32_t lo, hi;
  std::uint8_t stride;
  std::int32_t delta;
};

// Must be sorted by lo, without overlaps, because simpleFold searches it by halves and looks at
// one run only.
constexpr foldRun foldRuns[] = {
#include "base/text/casefold_table.inc"
};

}  // namespace

// The allowed ranges of the second byte are those of the Unicode standard's
// table of well-formed UTF-8: they exclude overlong forms, surrogates and
// values above U+10FFFF.
decoded decodeAt(std::string_view s, std::size_t i) {
  // The caller guarantees i < s.size(); it is not checked here.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};

  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = b0 & 0x0F;
    // E0 followed by less than A0 would give a value below U+0800, which fits in two bytes; ED
    // followed by more than 9F would give U+D800 or above.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {replacementCharacter, 1};
  }
  // Must precede the reads below. A sequence cut off by the end gives one U+FFFD per byte: E2 82
  // alone yields two.
  if (s.size() - i < length) return {replacementCharacter, 1};
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < low || b1 > high) return {replacementCharacter, 1};
  c = (c << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!isContinuation(b)) return {replacementCharacter, 1};
    c = (c << 6) | (b & 0x3F);
  }
  // Example: E2 82 AC starts with c = 2, becomes 0x82, then 0x20AC, with length 3.
  return {c, length};
}

void appendUTF8(std::string& out, char32_t c) {
  if (isSurrogate(c) || c > 0x10FFFF) c = replacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string fromUTF16(std::span<const char16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      const char32_t c =
          0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      appendUTF8(out, c);
      ++i;
    } else {
      appendUTF8(out, u);  // a lone surrogate becomes U+FFFD there
    }
  }
  return out;
}

std::u16string toUTF16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: no code point needs more UTF-16 units than it has UTF-8 bytes.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const decoded d = decodeAt(utf8, i);
    i += d.length;
    if (d.c < 0x10000) {
      out.push_back(static_cast<char16_t>(d.c));
    } else {
      const char32_t v = d.c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string encodeUTF8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) appendUTF8(out, c);
  return out;
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimWhiteSpace(std::string_view utf8) {
  // Starting values that no character has touched leave begin >= end, so empty or all-white text
  // gives an empty result.
  std::size_t begin = utf8.size(), end = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const decoded d = decodeAt(utf8, i);
    if (!isWhiteSpace(d.c)) {
      begin = std::min(begin, i);
      end = i + d.length;
    }
    i += d.length;
  }
  if (begin >= end) return {};
  return std::string(utf8.substr(begin, end - begin));
}

std::string firstCodePoints(std::string_view utf8, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size() && n > 0; --n) {
    const decoded d = decodeAt(utf8, i);
    // Encodes afresh instead of copying, so a malformed byte uses up one of the n and comes out as
    // the three bytes of U+FFFD.
    appendUTF8(out, d.c);
    i += d.length;
  }
  return out;
}

char32_t simpleFold(char32_t c) {
  // The last run that starts at or before c.
  const auto after = std::upper_bound(
      std::begin(foldRuns), std::end(foldRuns), c,
      [](char32_t value, const foldRun& run) { return value < run.lo; });
  if (after == std::begin(foldRuns)) return c;
  const foldRun& run = *std::prev(after);
  // Being inside the run's bounds is not enough: with a stride of 2, code points at odd distances
  // from lo stay unchanged.
  if (c > run.hi || (c - run.lo) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

bool equalFold(std::string_view a, std::string_view b) {
  // Separate positions, since two forms of a letter can differ in length, as k (1 byte) and U+212A
  // (3 bytes). Malformed bytes all decode to U+FFFD and so compare equal.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const decoded x = decodeAt(a, i), y = decodeAt(b, j);
    if (x.c != y.c && simpleFold(x.c) != simpleFold(y.c)) return false;
    i += x.length;
    j += y.length;
  }
  // Both must end together; otherwise a prefix would equal the longer text.
  return i == a.size() && j == b.size();
}

}  // namespace velunara::unicode
