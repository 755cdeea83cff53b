// Font inspection of arbitrary bytes. Rules: a rejection is always the one
// not-a-font error itself; an accepted file is ".ttf" or ".otf" with names
// that are valid UTF-8, at most 512 characters, free of control characters
// and trimmed; the answer depends only on the bytes, and a read failure
// anywhere can only turn an answer into the same rejection.
#include <cstdint>

#include "core/catalog/inspect.h"
#include "core/text/json.h"
#include "base/text/unicode.h"
#include "support/harness.h"

using namespace velunara;
using namespace velunara::fuzzing;

namespace {

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void checkName(std::string_view name, std::string_view what) {
  require(json::toValidUTF8(name) == name, "a name is valid UTF-8", what);
  require(codePoints(name) <= 512, "a name has at most 512 characters", what);
  for (const unsigned char c : name) {
    require(c >= 0x20 && c != 0x7F, "a name has no control character", what);
  }
  require(unicode::trimWhiteSpace(name) == name, "a name is trimmed", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto first = inspect(bytesAt(bytes), static_cast<std::int64_t>(size));
  if (!first) {
    require(is(first.error(), notAFontError()) && !first.error().cause() &&
                first.error().text() == notAFontError().text(),
            "a rejection is the not-a-font error itself", first.error().text());
  } else {
    require(first->ext == ".ttf" || first->ext == ".otf", "the extension is .ttf or .otf",
            first->ext);
    checkName(first->family, first->family);
    checkName(first->menu, first->menu);
  }

  const auto again = inspect(bytesAt(bytes), static_cast<std::int64_t>(size));
  require(again.has_value() == first.has_value() &&
              (!again || (again->ext == first->ext && again->family == first->family &&
                          again->menu == first->menu)),
          "inspection depends only on the bytes");

  // A source that fails part-way: the same answer, or the rejection.
  if (size > 0) {
    const std::uint64_t failFrom = data[0] * size / 256;
    const auto broken = inspect(bytesAt(bytes, failFrom), static_cast<std::int64_t>(size));
    if (broken) {
      require(first && broken->ext == first->ext && broken->family == first->family &&
                  broken->menu == first->menu,
              "a failing read cannot make another answer");
    } else {
      require(broken.error().text() == notAFontError().text() &&
                  is(broken.error(), notAFontError()),
              "a failed read is the not-a-font error", broken.error().text());
    }
  }

  // A size shorter than the data bounds every table: the bytes after it are
  // never needed, so cutting them off gives the same answer.
  if (size > 1) {
    const std::size_t cut = size - 1 - data[size - 1] % std::min<std::size_t>(size, 64);
    const auto bounded = inspect(bytesAt(bytes), static_cast<std::int64_t>(cut));
    const auto alone = inspect(bytesAt(bytes.first(cut)), static_cast<std::int64_t>(cut));
    require(bounded.has_value() == alone.has_value() &&
                (!bounded || (bounded->family == alone->family && bounded->menu == alone->menu &&
                              bounded->ext == alone->ext)),
            "bytes past the given size play no part");
  }
  return 0;
}
