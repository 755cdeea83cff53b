// UTF-8 as a list of code points, for tests that compare decodings: the
// program itself always decodes one character at a time (unicode::decodeAt).
#pragma once

#include <string>
#include <string_view>

#include "base/text/unicode.h"

namespace velunara::testing {

// One code point per well-formed sequence, one U+FFFD per invalid byte.
inline std::u32string decodeUTF8(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const unicode::decoded d = unicode::decodeAt(utf8, i);
    out.push_back(d.c);
    i += d.length;
  }
  return out;
}

}  // namespace velunara::testing
