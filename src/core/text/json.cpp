/*
 * Reads JSON text into a tree of nodes and writes such a tree, or values handed over one at a
 * time, back as JSON. parse runs a reader whose methods share one position that moves only
 * forward; the first failure stores its message and false travels up through the callers. encode
 * walks the tree and feeds a writer, which appends to a string it does not own and keeps one flag
 * for the commas. Numbers stay literal text in both directions, so no precision is lost. Malformed
 * UTF-8 is not an error: each bad byte becomes U+FFFD on reading and on writing.
 */
#include "core/text/json.h"

#include "core/text/ascii.h"
#include "base/text/unicode.h"

#include <array>
#include <cstdint>

namespace velunara::json {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// The bytes a string cannot hold as they are: control characters, the
// quotation mark, the backslash, the dialect's <, > and &, and every byte
// of a multi-byte sequence, which is checked and may be U+2028 or U+2029.
constexpr std::array<bool, 256> needsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) t[static_cast<std::uint8_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

// Whether the byte at text[i], 0x80 or above, starts a well-formed UTF-8
// sequence, and how many bytes it takes: the sequence, or the one invalid
// byte that stands for one U+FFFD.
struct utf8Step {
  std::size_t length;
  bool valid;
};

// A byte of 0x80 or above is never a whole character by itself, so a decoded length of 1 can only
// mean an invalid byte. Callers must not ask about ASCII bytes, which would look invalid here.
utf8Step stepUTF8(std::string_view text, std::size_t i) {
  const unicode::decoded d = unicode::decodeAt(text, i);
  return {d.length, d.length > 1};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A strict recursive-descent reader. Every way out leaves either a complete
// value or a failure message naming the byte where reading stopped.
class reader {
 public:
  explicit reader(std::string_view text) : s_(text) {}

  // The whole text must be one value with optional white space around it. Empty text fails as an
  // unexpected end, and "01" fails at byte 1, because number() stops after the leading zero and
  // leaves the 1 over.
  std::expected<node, error> document() {
    node root;
    skipSpace();
    if (!value(root, 0)) return std::unexpected(error::make(failure_));
    skipSpace();
    if (pos_ != s_.size()) {
      fail("data after the value");
      return std::unexpected(error::make(failure_));
    }
    return root;
  }

 private:
  // Records why reading stopped; the offset lets a damaged file be found
  // by hand.
  bool fail(std::string_view what) {
    // At the end of the text the caller's wording is dropped for one common message, so `what`
    // shows only when a byte is left to point at.
    failure_ = atEnd() ? "json: unexpected end of the text"
                       : "json: " + std::string(what) + " at byte " + std::to_string(pos_);
    return false;
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  // Needs a byte at pos_: callers test atEnd() first, or have already peeked at the same position.
  char peek() const { return s_[pos_]; }

  void skipSpace() {
    while (!atEnd()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Reads one value starting at pos_, with no white space before it. `depth` is the number of
  // arrays and objects around it; only the two container cases add to it, which is what bounds the
  // recursion.
  bool value(node& out, std::size_t depth) {
    if (atEnd()) return fail("unexpected end");
    switch (peek()) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"':
        out.type = node::kind::string;
        return string(out.text);
      case 't':
        out.type = node::kind::boolean;
        out.boolean = true;
        return word("true");
      case 'f':
        out.type = node::kind::boolean;
        out.boolean = false;
        return word("false");
      case 'n':
        out.type = node::kind::null;
        return word("null");
      default:
        if (peek() == '-' || isDigit(peek())) {
          out.type = node::kind::number;
          return number(out.text);
        }
        return fail("invalid character");
    }
  }

  bool word(std::string_view w) {
    // substr shortens itself near the end of the text, so a cut-off word such as "tru" compares
    // unequal instead of reading past the end.
    if (s_.substr(pos_, w.size()) != w) {
      // Point at the first byte that differs.
      while (!atEnd() && s_[pos_] == w[0]) {
        // `w` cannot run empty here: the comparison failed, so a differing byte or the end of the
        // text comes first. For "trux" the loop stops at byte 3.
        ++pos_;
        w.remove_prefix(1);
      }
      return fail("invalid literal");
    }
    pos_ += w.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(std::string& literal) {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (atEnd() || !isDigit(peek())) return fail("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (atEnd() || !isDigit(peek())) return fail("invalid number");
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (atEnd() || !isDigit(peek())) return fail("invalid number");
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    // The literal is kept as written, so 1.50 or a number too large for any machine type survives
    // unchanged.
    literal.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Four hexadecimal digits at s_[at]; -1 when they are not.
  long hex4(std::size_t at) const {
    // Also guarantees, when the digits are good, that at + 4 is within the text, so the caller may
    // take a substr from there.
    if (at + 4 > s_.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = ascii::hexDigit(s_[at + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // After the backslash of "\u": one escaped character, or a surrogate
  // pair written as two escapes. A surrogate that is not half of a pair
  // reads as U+FFFD; what follows it is read on its own.
  bool unicodeEscape(std::string& out) {
    ++pos_;  // 'u'
    const long unit = hex4(pos_);
    if (unit < 0) return fail("invalid \\u escape");
    pos_ += 4;
    // Only a high surrogate directly followed by another escape can begin a pair. If the second
    // unit is not a low surrogate or not hexadecimal, pos_ stays on its backslash and string()
    // reads that escape afresh, failing there if it is malformed.
    if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
      const long low = hex4(pos_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        unicode::appendUTF8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                            (static_cast<char32_t>(low) - 0xDC00));
        return true;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += replacement;
    } else {
      unicode::appendUTF8(out, static_cast<char32_t>(unit));
    }
    return true;
  }

  // Appends the decoded string to `out`, copying plain bytes in runs rather than singly. Each
  // branch that writes something other than the source bytes must flush the run first and restart
  // it after what it consumed, or bytes would be lost or doubled.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    std::size_t run = pos_;  // start of bytes taken as they are
    const auto flush = [&] { out.append(s_.data() + run, pos_ - run); };
    for (;;) {
      if (atEnd()) return fail("unterminated string");
      const auto c = static_cast<std::uint8_t>(peek());
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c >= 0x80) {
        const utf8Step step = stepUTF8(s_, pos_);
        if (!step.valid) {
          flush();
          out += replacement;
          pos_ += step.length;
          run = pos_;
          continue;
        }
        // A valid sequence stays in the current run and is copied with it later.
        pos_ += step.length;
        continue;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      // Flushed while pos_ is still on the backslash, so that the backslash itself is left out.
      flush();
      ++pos_;
      if (atEnd()) return fail("unterminated string");
      switch (peek()) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (!unicodeEscape(out)) return false;
          // unicodeEscape has already moved past its digits, so this case skips the shared step
          // below, which would swallow the next character.
          run = pos_;
          continue;
        default: return fail("invalid escape");
      }
      ++pos_;
      run = pos_;
    }
  }

  bool array(node& out, std::size_t depth) {
    // The outermost container has depth 1, so exactly maxDepth nested levels are accepted.
    if (depth > maxDepth) return fail("nesting too deep");
    out.type = node::kind::array;
    ++pos_;  // '['
    skipSpace();
    // An empty array is recognised only here, before the loop. After a comma a value is required,
    // so "[1,]" fails as an invalid character at byte 3.
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      // The new element is filled in place. Nested calls add to that element's own lists, never to
      // this one, so the reference stays good during the recursion.
      if (!value(out.elements.emplace_back(), depth)) return false;
      skipSpace();
      if (atEnd()) return fail("unexpected end");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("expected ',' or ']'");
      ++pos_;
      skipSpace();
    }
  }

  bool object(node& out, std::size_t depth) {
    if (depth > maxDepth) return fail("nesting too deep");
    out.type = node::kind::object;
    ++pos_;  // '{'
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (atEnd()) return fail("unexpected end");
      if (peek() != '"') return fail("expected a member name");
      // Members are appended in source order without looking for an equal name, so duplicates are
      // all kept and are all written again by write().
      member& m = out.members.emplace_back();
      if (!string(m.first)) return false;
      skipSpace();
      if (atEnd()) return fail("unexpected end");
      if (peek() != ':') return fail("expected ':'");
      ++pos_;
      skipSpace();
      if (!value(m.second, depth)) return false;
      skipSpace();
      if (atEnd()) return fail("unexpected end");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("expected ',' or '}'");
      ++pos_;
      skipSpace();
    }
  }

  // A view: the text must outlive the reader. The nodes copy what they keep and do not depend on
  // it.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::string failure_;
};

// Recurses once per nesting level. A parsed tree is bounded by maxDepth, but a tree built by hand
// has no limit here.
void write(writer& w, const node& n) {
  switch (n.type) {
    case node::kind::null: w.null(); return;
    case node::kind::boolean: w.boolean(n.boolean); return;
    case node::kind::number: w.number(n.text); return;
    case node::kind::string: w.string(n.text); return;
    case node::kind::array:
      w.beginArray();
      for (const node& e : n.elements) write(w, e);
      w.endArray();
      return;
    case node::kind::object:
      w.beginObject();
      for (const auto& [name, v] : n.members) {
        w.key(name);
        write(w, v);
      }
      w.endObject();
      return;
  }
}

}  // namespace

std::string toValidUTF8(std::string_view text) {
  std::string out;
  // Exact for valid text; each invalid byte grows to three, so the string may still have to
  // reallocate.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      out += text[i];
      ++i;
      continue;
    }
    const utf8Step step = stepUTF8(text, i);
    if (step.valid) {
      out.append(text.substr(i, step.length));
    } else {
      out += replacement;
    }
    i += step.length;
  }
  return out;
}

// Appends `text` quoted and escaped. As in the reader, plain bytes are gathered in a run, which is
// copied only when something must be replaced, and once more at the end.
void appendString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of bytes written as they are
  std::size_t i = 0;
  for (;;) {
    // Most text needs nothing: find the next byte that may.
    while (i < size && !needsCare[static_cast<std::uint8_t>(data[i])]) ++i;
    if (i == size) break;
    const auto c = static_cast<std::uint8_t>(data[i]);
    if (c >= 0x80) {
      const utf8Step step = stepUTF8(text, i);
      // A valid sequence starting with 0xE2 is three bytes long, so once step.valid holds, data[i
      // + 1] and data[i + 2] exist. The order of the tests matters.
      if (step.valid && !(c == 0xE2 && data[i + 1] == '\x80' &&
                          (data[i + 2] == '\xA8' || data[i + 2] == '\xA9'))) {
        i += step.length;
        continue;
      }
      out.append(data + run, i - run);
      if (step.valid) {
        // U+2028 and U+2029 end a line in JavaScript source.
        out += data[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out += replacement;
      }
      i += step.length;
      run = i;
      continue;
    }
    std::string_view escape;
    char control[] = "\\u00xx";
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      // So that an answer can never be read as HTML.
      case '<': escape = "\\u003c"; break;
      case '>': escape = "\\u003e"; break;
      case '&': escape = "\\u0026"; break;
      default:  // the other control characters
        control[4] = hex[c >> 4];
        control[5] = hex[c & 15];
        escape = control;
    }
    out.append(data + run, i - run);
    out += escape;
    ++i;
    run = i;
  }
  out.append(data + run, size - run);
  out += '"';
}

// comma_ tells whether an item already stands before the next one at the current level. Opening a
// container clears it, since its first item has none before it.
writer& writer::beginObject() {
  separate();
  out_ += '{';
  comma_ = false;
  return *this;
}

writer& writer::endObject() {
  out_ += '}';
  // One flag serves all levels without a stack: the container just closed is itself an item of the
  // one around it, so there the answer is true whatever it was inside.
  comma_ = true;
  return *this;
}

writer& writer::beginArray() {
  separate();
  out_ += '[';
  comma_ = false;
  return *this;
}

writer& writer::endArray() {
  out_ += ']';
  comma_ = true;
  return *this;
}

writer& writer::key(std::string_view name) {
  separate();
  appendString(out_, name);
  out_ += ':';
  // Cleared so that the member's value is not parted from its name by a comma.
  comma_ = false;
  return *this;
}

writer& writer::string(std::string_view text) {
  separate();
  appendString(out_, text);
  comma_ = true;
  return *this;
}

writer& writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  comma_ = true;
  return *this;
}

writer& writer::null() {
  separate();
  out_ += "null";
  comma_ = true;
  return *this;
}

// The literal goes out unchecked and unquoted, so the caller must pass a valid JSON number. Text
// that parse() stored in a number node is one.
writer& writer::number(std::string_view literal) {
  separate();
  out_ += literal;
  comma_ = true;
  return *this;
}

std::expected<node, error> parse(std::string_view text) { return reader(text).document(); }

// White space between tokens is not kept, and escapes are written in appendString's own form: "\/"
// read by parse() comes back as a bare slash.
std::string encode(const node& value) {
  std::string out;
  writer w(out);
  write(w, value);
  return out;
}

}  // namespace velunara::json
