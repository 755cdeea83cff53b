// The one JSON dialect of the program, for files and HTTP bodies alike. It
// knows JSON only; the shapes of the stored files and of the records live
// with the records (records.h), the answers with their routes.
//
// Writing: compact UTF-8, straight into one buffer; <, >, &, U+2028 and
// U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029; quotation mark,
// backslash and control characters escaped as JSON requires; every other
// character written as itself; each byte that is not part of well-formed UTF-8
// written as one U+FFFD. Members come
// out in the order the caller writes them.
// Reading: strict syntax (an empty input or anything but white space after
// the value is an error, whatever its bytes); each invalid UTF-8 byte and
// each escape of a lone surrogate inside strings reads as U+FFFD; numbers are only checked
// for syntax, never converted, so a value no double can hold is as good as
// any other in a member that nobody reads.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velunara::json {

// `text` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD (the same replacement the writer and the reader make).
std::string toValidUTF8(std::string_view text);

// Appends `text` to `out` as a JSON string in the dialect, quotes included.
void appendString(std::string& out, std::string_view text);

// Writes one JSON value into `out`, which it appends to; commas and colons
// are placed by the writer. The caller keeps the nesting balanced and puts
// a key before each value inside an object.
//
//   std::string out;
//   json::writer w(out);
//   w.beginObject().key("removed").boolean(true).endObject();  // {"removed":true}
class writer {
 public:
  explicit writer(std::string& out) : out_(out) {}
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  writer& beginObject();
  writer& endObject();
  writer& beginArray();
  writer& endArray();
  writer& key(std::string_view name);
  writer& string(std::string_view text);
  writer& boolean(bool value);
  writer& null();
  // REQUIRES: `literal` has the syntax of a JSON number (as a parsed node's
  // text has).
  writer& number(std::string_view literal);

 private:
  // A comma when a value or key follows another in the same container.
  void separate() {
    if (comma_) out_ += ',';
  }

  std::string& out_;
  bool comma_ = false;
};

// A parsed JSON value. It keeps every member of an object in document
// order, duplicates included, which the reading rules need: the later of two
// members wins even when their names differ in case.
struct member;
struct node {
  enum class kind { null, boolean, number, string, array, object };
  kind type = kind::null;
  bool boolean = false;  // for kind::boolean
  // kind::string: the text (valid UTF-8); kind::number: the literal as
  // written, which the program never converts.
  std::string text;
  std::vector<node> elements;  // for kind::array
  // std::pair<std::string, node> would need node complete here (clang and
  // libstdc++ refuse it); a vector of a declared-only struct does not.
  std::vector<member> members;  // for kind::object
};

// One object member, named like std::pair's fields so that structured
// bindings and .first/.second read alike.
struct member {
  std::string first;
  node second;
};

// Parses one JSON text strictly. Nesting deeper than maxDepth is refused:
// the program's own files are two levels deep, and the limit keeps a damaged
// file from exhausting the stack.
inline constexpr std::size_t maxDepth = 512;
std::expected<node, error> parse(std::string_view text);

// `value` written back in the dialect: members in document order,
// duplicates included, numbers as they were written.
std::string encode(const node& value);

}  // namespace velunara::json
