/*
 * Exercises UTF-8 and UTF-16 conversion, white space trimming, prefixes counted in code points,
 * and case-insensitive comparison. Nearly all tests walk a table of input and expected output, and
 * a failing row prints its strings as hex, since broken bytes would not show up legibly. The rule
 * that one bad byte gives one U+FFFD is set by the decoding table and relied on again by the
 * prefix table. Folding is checked first on chosen characters, then through string comparison,
 * then over the entire code space against a Unicode data file when the host has one.
 */
#include "base/text/unicode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/host_files.h"
#include "support/code_points.h"

namespace velunara::unicode {
namespace {

using velunara::testing::decodeUTF8;

// Readable form of bytes for failure messages.
std::string hex(std::string_view s) {
  std::string out;
  // Two hex digits, a space and the terminating null: exactly four.
  char buf[4];
  for (const char c : s) {
    // Where char is signed, E2 would be negative and widen to FFFFFFE2, which the buffer would cut
    // to "FFF"; the cast keeps it 00 to FF.
    std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

std::string hex(std::u16string_view s) {
  std::string out;
  // Four hex digits, a space and the terminating null.
  char buf[6];
  for (const char16_t c : s) {
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// A std::string rather than a bare literal, so that rows can write "x" + fffd; two literals cannot
// be added.
const std::string fffd = "\xEF\xBF\xBD";

// Each unpaired surrogate becomes one U+FFFD, and the unit after it is looked at afresh. In D83D
// D83D DE00 the first high has no low behind it and is replaced, while the second pairs: 0x10000 +
// (0x3D << 10) + 0x200 = U+1F600. The row with a zero unit passes its length, because construction
// from a pointer alone would stop at the zero.
TEST(Unicode, FromUTF16) {
  struct row { std::u16string in; std::string want; };
  const row rows[] = {
      {u"", ""},
      {u"Ab\u00E9\u20AC", "Ab\u00E9\u20AC"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},                 // a pair: one character
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},                 // U+10FFFF
      {u"x\xD83D", "x" + fffd},                              // high at the end
      {u"\xD83Dy", fffd + "y"},                              // high before a non-surrogate
      {u"\xDE00", fffd},                                     // lone low
      {u"\xDE00\xD83D", fffd + fffd},                        // low then high is no pair
      {u"\xD83D\xD83D\xDE00", fffd + "\xF0\x9F\x98\x80"},    // second high pairs
      {u"\xD83D\x0009\xDE00", fffd + "\t" + fffd},           // broken by a tab
  };
  for (const auto& r : rows) {
    EXPECT_EQ(fromUTF16(r.in), r.want) << "input " << hex(r.in);
  }
}

// Every byte that is not part of a well-formed sequence stands for one U+FFFD.
TEST(Unicode, DecodeInvalidUTF8OneReplacementPerByte) {
  struct row { std::string in; std::u32string want; std::u16string want16; };
  // Some literals are split, as in "\xE2\x82" "A", because a hex escape takes every hex digit
  // after it and would swallow the A. In the last row the first E2 needs two continuation bytes
  // but finds 82 and then E2, so E2 and 82 are replaced one by one and decoding restarts at the
  // second E2, giving U+20AC.
  const row rows[] = {
      {"", U"", u""},
      {"Ab\u00E9\u20AC", U"Ab\u00E9\u20AC", u"Ab\u00E9\u20AC"},
      {"\xF0\x9F\x98\x80", U"\U0001F600", u"\xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF", u"\xDBFF\xDFFF"},
      {"\xEF\xBF\xBD", U"\uFFFD", u"\uFFFD"},                       // a real U+FFFD
      {"\x80", U"\uFFFD", u"\uFFFD"},                               // stray continuation
      {"\xFF", U"\uFFFD", u"\uFFFD"},
      {"a\xE2\x82", U"a\uFFFD\uFFFD", u"a\uFFFD\uFFFD"},            // truncated at the end
      {"\xE2\x82" "A", U"\uFFFD\uFFFDA", u"\uFFFD\uFFFDA"},         // truncated before ASCII
      {"\xF0\x9F\x98", U"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD"},
      {"\xC0\xAF", U"\uFFFD\uFFFD", u"\uFFFD\uFFFD"},               // overlong '/'
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD"},  // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // > U+10FFFF
      {"\xE2\x82\xE2\x82\xAC", U"\uFFFD\uFFFD\u20AC", u"\uFFFD\uFFFD\u20AC"},  // resumes at once
  };
  for (const auto& r : rows) {
    // The test helper decodeUTF8 is held to the same rows as toUTF16, so both must agree on how
    // many replacements an input gives.
    EXPECT_EQ(decodeUTF8(r.in), r.want) << "input " << hex(r.in);
    EXPECT_EQ(toUTF16(r.in), r.want16) << "input " << hex(r.in);
  }
}

TEST(Unicode, EncodeUTF8) {
  struct row { std::u32string in; std::string want; };
  const row rows[] = {
      {U"\x7F\x80", "\x7F\xC2\x80"},
      {U"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
      {U"\uFFFF\U00010000", "\xEF\xBF\xBF\xF0\x90\x80\x80"},
      {std::u32string{0xD800, 'a', 0x110000}, fffd + "a" + fffd},  // never ill-formed
  };
  for (const auto& r : rows) {
    EXPECT_EQ(encodeUTF8(r.in), r.want) << "want " << hex(r.want);
  }
}

TEST(Unicode, WhiteSpaceIsExactlyTheUnicodeSet) {
  const std::u32string set =
      U"\u0009\u000A\u000B\u000C\u000D\u0020\u0085\u00A0\u1680"
      U"\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
      U"\u2028\u2029\u202F\u205F\u3000";
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // ASSERT stops at the first mismatch, so a broken predicate does not print a message for each
    // of over a million code points.
    ASSERT_EQ(isWhiteSpace(c), set.find(c) != std::u32string::npos)
        << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

// Trimming goes by whole characters, as U+3000 takes three bytes. Invalid bytes come back
// unchanged, unlike in firstCodePoints, which replaces them.
TEST(Unicode, TrimWhiteSpace) {
  struct row { std::string in, want; };
  const row rows[] = {
      {"", ""},
      {" \t\r\n\u3000\u00A0", ""},
      {"  Minha Fonte  ", "Minha Fonte"},
      {"\u0085\u2028x\u2029\u202F\u205F", "x"},
      {"a \u00A0 b", "a \u00A0 b"},            // inside stays
      {"\u200BX\u200B", "\u200BX\u200B"},      // zero width space is not White_Space
      {"\u180EX", "\u180EX"},                  // nor is the Mongolian vowel separator
      {"\x1F" "X", "\x1F" "X"},                // nor the information separators
      {" \xFF\xE2\x82 ", "\xFF\xE2\x82"},      // invalid bytes stop the trim and stay as they are
  };
  for (const auto& r : rows) {
    EXPECT_EQ(trimWhiteSpace(r.in), r.want) << "input " << hex(r.in);
  }
}

TEST(Unicode, FirstCodePoints) {
  std::string acute200, acute150;
  for (int i = 0; i < 200; ++i) acute200 += "\u00E9";
  for (int i = 0; i < 150; ++i) acute150 += "\u00E9";
  // Puts the next character at place 150, right on the limit. With E2 82 b after it, E2 alone is
  // the 150th and becomes U+FFFD, while 82 and b are dropped.
  const std::string a149(149, 'a');
  struct row { std::string in; std::size_t n; std::string want; };
  const row rows[] = {
      {"abc", 0, ""},
      {"abc", 150, "abc"},
      {"", 150, ""},
      {acute200, 150, acute150},                              // characters, not bytes
      {a149 + "\U0001F600\U0001F600", 150, a149 + "\U0001F600"},
      {a149 + "\xE2\x82\xAC" "b", 150, a149 + "\u20AC"},
      {a149 + "\xE2\x82\xAC", 150, a149 + "\u20AC"},
      {a149 + "\xE2\x82" "b", 150, a149 + fffd},              // the lone E2 is the 150th
      {"ab\xFF" "cd", 3, "ab" + fffd},
      {"\xFF\xFE\xFD\xFC", 3, fffd + fffd + fffd},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(firstCodePoints(r.in, r.n), r.want) << "input " << hex(r.in) << "n " << r.n;
  }
}

// Simple folding maps one code point to exactly one, so a mapping that expands, such as sharp s to
// "ss", cannot apply.
TEST(Unicode, SimpleFold) {
  struct row { char32_t in, want; const char* what; };
  const row rows[] = {
      {U'A', U'a', "ASCII upper"},
      {U'a', U'a', "a folding target folds to itself"},
      {U'0', U'0', "no case"},
      {0x00B5, 0x03BC, "micro sign to Greek mu"},
      {0x0100, 0x0101, "alternating pair, upper"},
      {0x0101, 0x0101, "alternating pair, lower"},
      {0x01C5, 0x01C6, "title case digraph"},
      {0x03A3, 0x03C3, "capital sigma"},
      {0x03C2, 0x03C3, "final sigma"},
      {0x212A, U'k', "Kelvin sign"},
      {0x00DF, 0x00DF, "sharp s has no simple folding"},
      {0x1E9E, 0x00DF, "capital sharp s (status S)"},
      {0x1F88, 0x1F80, "status S where F also exists"},
      {0x0130, 0x0130, "capital I with dot: Turkic and full foldings only"},
      {0x0131, 0x0131, "dotless i: no folding"},
      {U'I', U'i', "capital I folds without the Turkic rule"},
      {0x10400, 0x10428, "Deseret, beyond the BMP"},
      {0x1E921, 0x1E943, "Adlam, the last run"},
      {0x10FFFF, 0x10FFFF, "the last code point"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<unsigned>(simpleFold(r.in)), static_cast<unsigned>(r.want)) << r.what;
  }
}

TEST(Unicode, EqualFold) {
  struct row { std::string a, b; bool want; };
  const row rows[] = {
      {"", "", true},
      {"ARIAL", "arial", true},
      {"Arial", "Arial ", false},                        // nothing trimmed
      {"a", "", false},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2", true},  // ΣΑΣ, σας
      {"\u03C3", "\u03C2", true},                        // σ, ς
      {"\u212Aelvin", "KELVIN", true},
      {"\u212A", "k", true},
      {"stra\u00DFe", "STRASSE", false},                 // ß is not "ss" under simple folding
      {"stra\u00DFe", "STRA\u1E9EE", true},
      {"\u0130", "i", false},                            // İ
      {"\u0131", "I", false},                            // ı
      {"\u0131", "i", false},
      {"I", "i", true},
      {"\u01C4", "\u01C5", true},                        // Ǆ, ǅ
      {"\u00E9", "e\u0301", false},                      // no normalisation
      {"\u00C9", "\u00E9", true},
      {"\U00010400", "\U00010428", true},
      {"Noto Sans", "NOTO SANS", true},
      {"Noto Sans", "NOTO  SANS", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(equalFold(r.a, r.b), r.want) << hex(r.a) << "vs " << hex(r.b);
    // The swapped call catches folding of one side only: U+212A against "k" would pass with just
    // the first argument folded, but "k" against U+212A would not.
    EXPECT_EQ(equalFold(r.b, r.a), r.want) << hex(r.b) << "vs " << hex(r.a);
  }
}

// Checks the whole table against the data file it was made from: every C and
// S mapping, and that characters with only F or T mappings fold to themselves.
TEST(Unicode, SimpleFoldMatchesCaseFoldingData) {
  const std::string path = testing::hostFile("/usr/share/unicode/CaseFolding.txt");
  if (path.empty()) GTEST_SKIP() << "CaseFolding.txt (package unicode-data) not found";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::map<char32_t, char32_t> simple;
  std::map<char32_t, bool> other;
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and substr keeps the whole line. Blank and comment-only lines
    // end up empty and are skipped below, when the first field cannot be read.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string code, status, mapping;
    if (!std::getline(fields, code, ';') || !std::getline(fields, status, ';') ||
        !std::getline(fields, mapping, ';')) {
      continue;
    }
    const auto c = static_cast<char32_t>(std::stoul(code, nullptr, 16));
    // The fields keep the space after each semicolon: "0041; C; 0061;" splits into "0041", " C"
    // and " 0061". The status must therefore be compared with its space, while stoul skips leading
    // space itself.
    if (status == " C" || status == " S") {
      simple[c] = static_cast<char32_t>(std::stoul(mapping, nullptr, 16));
    } else {
      other[c] = true;
    }
  }
  // Guards against a file that parses to little or nothing, which would let the loops below pass
  // without checking much.
  ASSERT_GT(simple.size(), 1000u);
  for (const auto& [c, folded] : simple) {
    EXPECT_EQ(static_cast<unsigned>(simpleFold(c)), static_cast<unsigned>(folded))
        << "U+" << std::hex << static_cast<unsigned>(c);
  }
  for (const auto& [c, unused] : other) {
    // One character can have several lines: U+1E9E has both an F and an S mapping, and then the S
    // one counts.
    if (!simple.contains(c)) {
      EXPECT_EQ(static_cast<unsigned>(simpleFold(c)), static_cast<unsigned>(c))
          << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  // Characters not named in the file do not fold.
  std::size_t folding = 0;
  // Each comparison adds 0 or 1. Once all listed mappings have passed above, an equal count leaves
  // no room for a folding character that the file does not list.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) folding += simpleFold(c) != c;
  EXPECT_EQ(folding, simple.size());
}

}  // namespace
}  // namespace velunara::unicode
