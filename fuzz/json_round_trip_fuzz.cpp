// The generic JSON reader and writer. Rules: a text the reader accepts,
// written again and read again, reaches a fixed point at once (same text);
// whatever the writer writes, the reader accepts; strings read are valid
// UTF-8; and where nlohmann, an independent reader, takes the same text
// (made valid UTF-8 first, as the dialect does), both agree on its shape.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/text/json.h"
#include "support/harness.h"

using namespace velunara;
using namespace velunara::fuzzing;

namespace {

void checkText(const json::node& n) {
  switch (n.type) {
    case json::node::kind::string:
      require(json::toValidUTF8(n.text) == n.text, "a string read is valid UTF-8", n.text);
      return;
    case json::node::kind::array:
      for (const auto& e : n.elements) checkText(e);
      return;
    case json::node::kind::object:
      for (const auto& m : n.members) {
        require(json::toValidUTF8(m.first) == m.first, "a member name read is valid UTF-8",
                m.first);
        checkText(m.second);
      }
      return;
    default:
      return;
  }
}

// Whether nlohmann's value has the shape of ours: kinds, strings, booleans,
// element counts; members by name, the later duplicate winning, as
// nlohmann keeps it.
bool sameShape(const json::node& n, const nlohmann::ordered_json& v) {
  switch (n.type) {
    case json::node::kind::null: return v.is_null();
    case json::node::kind::boolean: return v.is_boolean() && v.get<bool>() == n.boolean;
    case json::node::kind::number: return v.is_number();
    case json::node::kind::string: return v.is_string() && v.get<std::string>() == n.text;
    case json::node::kind::array: {
      if (!v.is_array() || v.size() != n.elements.size()) return false;
      for (std::size_t i = 0; i < n.elements.size(); ++i) {
        if (!sameShape(n.elements[i], v[i])) return false;
      }
      return true;
    }
    case json::node::kind::object: {
      if (!v.is_object()) return false;
      for (std::size_t i = 0; i < n.members.size(); ++i) {
        bool later = false;
        for (std::size_t j = i + 1; j < n.members.size(); ++j) {
          later = later || n.members[j].first == n.members[i].first;
        }
        if (later) continue;
        const auto found = v.find(n.members[i].first);
        if (found == v.end() || !sameShape(n.members[i].second, *found)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = asText(data, size);
  const auto tree = json::parse(text);
  if (!tree) return 0;
  checkText(*tree);
  const std::string written = json::encode(*tree);
  const auto reread = json::parse(written);
  require(reread.has_value(), "the reader accepts what the writer writes", written);
  require(json::encode(*reread) == written, "writing again gives the same text", written);

  // nlohmann recurses: only shallow texts. Its reader refuses lone
  // surrogate escapes, which the dialect reads as U+FFFD.
  std::size_t opens = 0;
  for (const char c : text) opens += c == '[' || c == '{';
  if (opens > 64) return 0;
  const auto other = nlohmann::ordered_json::parse(json::toValidUTF8(text), nullptr, false);
  if (!other.is_discarded()) {
    require(sameShape(*tree, other), "nlohmann reads the same value", written);
  }
  return 0;
}
