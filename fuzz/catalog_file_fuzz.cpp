// The reader of ativas.json. Rules: whatever it accepts is also a JSON text
// for the generic reader; the map it gives, written again, reads back as the
// same map and writes to the same text (a fixed point).
#include <cstdint>

#include "core/catalog/records.h"
#include "core/text/json.h"
#include "support/harness.h"

using namespace velunara;
using namespace velunara::fuzzing;

namespace {

bool same(const std::map<std::string, font>& a, const std::map<std::string, font>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.ID != j->second.ID ||
        i->second.Family != j->second.Family || i->second.Ext != j->second.Ext ||
        i->second.Menu != j->second.Menu) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = asText(data, size);
  const auto decoded = decodeCatalog(text);
  if (!decoded) {
    require(static_cast<bool>(decoded.error()), "a refusal carries an error");
    return 0;
  }
  require(json::parse(text).has_value(), "an accepted catalog is a JSON text");
  if (!*decoded) return 0;  // null

  const auto& fonts = **decoded;
  std::string written;
  encodeCatalog(fonts, written);
  const auto reread = decodeCatalog(written);
  require(reread && *reread, "a written catalog reads back", written);
  require(same(fonts, **reread), "a written catalog reads back as the same map", written);
  std::string rewritten;
  encodeCatalog(**reread, rewritten);
  require(rewritten == written, "writing again gives the same text", written);
  return 0;
}
