// The reader of navegadores.json. Rules: whatever it accepts is also a JSON
// text for the generic reader; the list it gives, written again, reads back
// as the same list and writes to the same text (a fixed point).
#include <cstdint>

#include "core/service/browser_keys.h"
#include "core/text/json.h"
#include "support/harness.h"

using namespace velunara;
using namespace velunara::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = asText(data, size);
  const auto decoded = decodeStringList(text);
  if (!decoded) {
    require(static_cast<bool>(decoded.error()), "a refusal carries an error");
    return 0;
  }
  require(json::parse(text).has_value(), "an accepted list is a JSON text");
  for (const auto& s : *decoded) {
    require(json::toValidUTF8(s) == s, "every text read is valid UTF-8", s);
  }
  std::string written;
  encodeStringList(*decoded, written);
  const auto reread = decodeStringList(written);
  require(reread && *reread == *decoded, "a written list reads back as the same list", written);
  std::string rewritten;
  encodeStringList(*reread, rewritten);
  require(rewritten == written, "writing again gives the same text", written);
  return 0;
}
