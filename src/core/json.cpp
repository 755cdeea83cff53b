#include "core/json.h"

#include <cstdint>
#include <exception>

namespace velunara::json {

std::expected<std::string, error> encode(const nlohmann::ordered_json& value) {
  std::string raw;
  try {
    raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(error::make(e.what()));
  }
  // In compact output these characters can only stand inside strings, so a
  // pass over the whole text escapes exactly the string contents. The dump is
  // valid UTF-8, so E2 80 A8/A9 can only be U+2028/U+2029.
  std::string out;
  out.reserve(raw.size());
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

std::string toValidUTF8(std::string_view text) {
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = byteAt(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte
    // (the Unicode standard's table of well-formed byte sequences).
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Count the bytes that continue the sequence correctly; an incomplete
    // prefix is one maximal subpart and becomes one U+FFFD.
    std::size_t good = 1;
    if (length != 0) {
      while (good < length && i + good < text.size()) {
        const std::uint8_t b = byteAt(i + good);
        const std::uint8_t lo = good == 1 ? low : 0x80;
        const std::uint8_t hi = good == 1 ? high : 0xBF;
        if (b < lo || b > hi) break;
        ++good;
      }
    }
    if (length != 0 && good == length) {
      out.append(text.substr(i, length));
    } else {
      out += replacement;
    }
    i += good;
  }
  return out;
}

namespace {

// Builds a node tree from nlohmann's SAX events, keeping duplicate members.
class treeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return place(node{}); }
  bool boolean(bool v) {
    node n;
    n.type = node::kind::boolean;
    n.boolean = v;
    return place(std::move(n));
  }
  bool number_integer(json::number_integer_t) { return number(); }
  bool number_unsigned(json::number_unsigned_t) { return number(); }
  bool number_float(json::number_float_t, const json::string_t&) { return number(); }
  bool string(json::string_t& v) {
    node n;
    n.type = node::kind::string;
    n.text = std::move(v);
    return place(std::move(n));
  }
  bool binary(json::binary_t&) {
    failure = "json: binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(node::kind::object); }
  bool key(json::string_t& k) {
    pendingKey = std::move(k);
    return true;
  }
  bool end_object() {
    stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(node::kind::array); }
  bool end_array() {
    stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads
    // as a sentence.
    std::string text = e.what();
    if (const auto close = text.find("] "); !text.empty() && text[0] == '[' &&
                                            close != std::string::npos) {
      text.erase(0, close + 2);
    }
    failure = "json: " + text;
    return false;
  }

  node root;
  std::string failure;

 private:
  bool number() {
    node n;
    n.type = node::kind::number;
    return place(std::move(n));
  }

  // Stores a complete value where the document currently stands.
  node* slot(node&& n) {
    if (stack.empty()) {
      root = std::move(n);
      return &root;
    }
    node* parent = stack.back();
    if (parent->type == node::kind::array) {
      parent->elements.push_back(std::move(n));
      return &parent->elements.back();
    }
    parent->members.push_back(member{std::move(pendingKey), std::move(n)});
    return &parent->members.back().second;
  }

  bool place(node&& n) {
    slot(std::move(n));
    return true;
  }

  // Only the open containers are on the stack, and values are only ever
  // added to the innermost one, so these pointers stay valid.
  bool open(node::kind k) {
    if (stack.size() >= maxDepth) {
      failure = "json: the value is nested too deeply";
      return false;
    }
    node n;
    n.type = k;
    stack.push_back(slot(std::move(n)));
    return true;
  }

  std::vector<node*> stack;
  std::string pendingKey;
};

}  // namespace

std::expected<node, error> parse(std::string_view text) {
  const std::string clean = toValidUTF8(text);
  // nlohmann skips a byte order mark; in strict JSON it is a syntax error.
  if (clean.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(error::make("json: invalid character U+FEFF at the start of the value"));
  }
  treeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(clean, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  } catch (const std::exception& e) {
    return std::unexpected(error::make(std::string("json: ") + e.what()));
  }
  if (!ok) {
    return std::unexpected(
        error::make(builder.failure.empty() ? "json: invalid JSON text" : builder.failure));
  }
  return std::move(builder.root);
}

std::expected<std::optional<std::map<std::string, font>>, error> decodeCatalog(
    std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->type == node::kind::null) return std::nullopt;
  if (doc->type != node::kind::object) {
    return std::unexpected(error::make("json: the font list is not an object"));
  }
  std::map<std::string, font> fonts;
  for (const auto& [id, value] : doc->members) {
    auto record = fontFromJSON(value);
    if (!record) return std::unexpected(record.error());
    fonts.insert_or_assign(id, std::move(*record));
  }
  return fonts;
}

std::expected<std::string, error> encodeCatalog(const std::map<std::string, font>& fonts) {
  return encode(nlohmann::ordered_json(fonts));
}

std::expected<std::vector<std::string>, error> decodeStringList(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  std::vector<std::string> list;
  if (doc->type == node::kind::null) return list;
  if (doc->type != node::kind::array) {
    return std::unexpected(error::make("json: the value is not a list of texts"));
  }
  list.reserve(doc->elements.size());
  for (auto& element : doc->elements) {
    if (element.type == node::kind::null) {
      list.emplace_back();
    } else if (element.type == node::kind::string) {
      list.push_back(std::move(element.text));
    } else {
      return std::unexpected(error::make("json: an element of the list is not a text"));
    }
  }
  return list;
}

std::expected<std::string, error> encodeStringList(const std::vector<std::string>& list) {
  return encode(nlohmann::ordered_json(list));
}

}  // namespace velunara::json
