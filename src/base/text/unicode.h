// Unicode text helpers: UTF-8 and UTF-16 conversion, the White_Space set and
// comparison under simple case folding. No locale is consulted anywhere.
//
// Invalid input never fails: every byte that is not part of a well-formed
// UTF-8 sequence (stray continuation bytes, truncated or overlong sequences,
// encoded surrogates, values above U+10FFFF) stands for one U+FFFD, and every
// UTF-16 surrogate that is not part of a high-low pair becomes U+FFFD.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velunara::unicode {

inline constexpr char32_t replacementCharacter = U'\uFFFD';

// One step of decoding: the character and how many bytes it took.
struct decoded {
  char32_t c;
  std::size_t length;  // at least 1
};

// The character that starts at utf8[i] (i < utf8.size()). A byte that does
// not begin a well-formed sequence gives U+FFFD and a length of 1, so that
// decoding resumes at the very next byte; a U+FFFD written in the text
// itself has a length of 3.
decoded decodeAt(std::string_view utf8, std::size_t i);

// Appends `c` in UTF-8; a surrogate or a value above U+10FFFF is written as
// U+FFFD.
void appendUTF8(std::string& out, char32_t c);

// UTF-16 to UTF-8: a high surrogate followed by a low one gives one character,
// every other surrogate U+FFFD.
std::string fromUTF16(std::span<const char16_t> units);

// UTF-8 to UTF-16; one U+FFFD per invalid byte.
std::u16string toUTF16(std::string_view utf8);

// Code points to UTF-8; a surrogate or a value above U+10FFFF is written as
// U+FFFD, so the result is always well-formed.
std::string encodeUTF8(std::u32string_view text);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWhiteSpace(char32_t c);

// `utf8` without White_Space characters at either end. The bytes between are
// returned unchanged, invalid ones included (an invalid byte is not white
// space, so trimming stops at it).
std::string trimWhiteSpace(std::string_view utf8);

// The first `n` code points of `utf8`, re-encoded: an invalid byte counts as
// one code point and becomes U+FFFD in the result.
std::string firstCodePoints(std::string_view utf8, std::size_t n);

// The simple case folding of `c` (CaseFolding.txt statuses C and S); `c`
// itself when it has none. Two characters are in the same folding orbit
// exactly when their foldings are equal.
char32_t simpleFold(char32_t c);

// True when `a` and `b` have the same number of characters and the
// characters at each place fold to the same character. Nothing is trimmed or
// normalised; invalid bytes are read as U+FFFD, so any two of them match.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace velunara::unicode
