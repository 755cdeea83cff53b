// The JSON encoder the program had before its own writer, kept for tests
// that hold the writer to the same bytes, and strings to test them with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velunara::testing {

// The encoder the program had before the writer: nlohmann's dump with
// invalid UTF-8 replaced, then a second pass for the dialect's own escapes.
// Files and answers written by the one must read the same as by the other.
inline std::string oldEncode(const nlohmann::ordered_json& value) {
  const std::string raw =
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Short strings over the bytes where escaping and UTF-8 repair have their
// edges: every control byte, the HTML characters, lead and continuation
// bytes at the ends of their ranges, and the bytes of U+2028.
inline std::vector<std::string> trickyStrings() {
  std::vector<std::string> out;
  std::string alphabet = "a/\"\\<>&\x7f";
  for (int c = 0; c < 0x20; ++c) alphabet += static_cast<char>(c);
  for (const int c : {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA8, 0xA9, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3,
                      0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF}) {
    alphabet += static_cast<char>(c);
  }
  // Every string of up to two of them, then many longer ones.
  out.emplace_back();
  for (const char a : alphabet) {
    out.emplace_back(1, a);
    for (const char b : alphabet) out.push_back(std::string{a, b});
  }
  std::uint32_t state = 12345;
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    state = state * 1103515245u + 12345u;
    const std::size_t length = 3 + (state >> 16) % 8;
    for (std::size_t k = 0; k < length; ++k) {
      state = state * 1103515245u + 12345u;
      s += alphabet[(state >> 16) % alphabet.size()];
    }
    out.push_back(std::move(s));
  }
  for (const char* s : {"\xE2\x80\xA8", "\xE2\x80\xA9", "x\xE2\x80\xA8y", "\xF0\x9F\x98\x80",
                        "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF", "\xE2\x80\xE2\x80\xA8"}) {
    out.emplace_back(s);
  }
  return out;
}

}  // namespace velunara::testing
