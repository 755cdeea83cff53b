// The generic JSON reader and writer. Rules: a text the reader accepts,
// written again and read again, reaches a fixed point at once (same value,
// same text); whatever the writer writes, the reader accepts; strings read
// are valid UTF-8.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "support/harness.h"

using namespace velunara;
using namespace velunara::fuzzing;

namespace {

// The parsed tree as a value the writer takes. Numbers carry no value in the
// tree, so they all become 0; a later duplicate member replaces the earlier
// one's value in the earlier one's place.
nlohmann::ordered_json toValue(const json::node& n) {
  switch (n.type) {
    case json::node::kind::null:
      return nullptr;
    case json::node::kind::boolean:
      return n.boolean;
    case json::node::kind::number:
      return 0;
    case json::node::kind::string:
      require(json::toValidUTF8(n.text) == n.text, "a string read is valid UTF-8", n.text);
      return n.text;
    case json::node::kind::array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : n.elements) a.push_back(toValue(e));
      return a;
    }
    case json::node::kind::object: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& m : n.members) {
        require(json::toValidUTF8(m.first) == m.first, "a member name read is valid UTF-8",
                m.first);
        o[m.first] = toValue(m.second);
      }
      return o;
    }
  }
  violated("a node of no known kind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = asText(data, size);
  if (const auto tree = json::parse(text)) {
    const auto value = toValue(*tree);
    const auto written = json::encode(value);
    require(written.has_value(), "an accepted text can be written");
    const auto reread = json::parse(*written);
    require(reread.has_value(), "the reader accepts what the writer writes", *written);
    const auto value2 = toValue(*reread);
    require(value2 == value, "a written text reads back as the same value", *written);
    const auto rewritten = json::encode(value2);
    require(rewritten && *rewritten == *written, "writing again gives the same text", *written);
  }

  // The writer on values with real numbers, as nlohmann reads them; only
  // shallow texts, since nlohmann's writer recurses.
  std::size_t opens = 0;
  for (const char c : text) opens += c == '[' || c == '{';
  if (opens > json::maxDepth) return 0;
  const auto value = nlohmann::ordered_json::parse(json::toValidUTF8(text), nullptr, false);
  if (!value.is_discarded()) {
    const auto written = json::encode(value);
    if (!written) return 0;  // the writer may refuse what the dialect has no form for
    require(json::parse(*written).has_value(), "the reader accepts what the writer writes",
            *written);
    const auto value2 = nlohmann::ordered_json::parse(*written, nullptr, false);
    require(!value2.is_discarded(), "the writer writes JSON", *written);
    const auto rewritten = json::encode(value2);
    require(rewritten && *rewritten == *written, "writing again gives the same text", *written);
  }
  return 0;
}
