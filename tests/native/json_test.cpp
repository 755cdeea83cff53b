#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace velunara {
namespace {

// Shows bytes readably in failure messages.
std::string visible(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST(Encode, StringsInTheDialect) {
  struct row { std::string in; std::string want; };
  const row rows[] = {
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},  // a neighbour of U+2028 stays itself
      {"quote\" back\\ nl\n tab\t", R"("quote\" back\\ nl\n tab\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"não 字 😀", "\"não 字 😀\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"a\xE2\x82" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"/", "\"/\""},
  };
  for (const auto& r : rows) {
    auto got = json::encode(r.in);
    ASSERT_TRUE(got) << visible(r.in);
    EXPECT_EQ(*got, r.want) << visible(r.in);
  }
}

TEST(Encode, CompactWithEscapesInKeysToo) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["b<"] = nlohmann::ordered_json::array({1, true, nullptr, "x"});
  j["a"] = nlohmann::ordered_json::object();
  EXPECT_EQ(*json::encode(j), R"({"b\u003c":[1,true,null,"x"],"a":{}})");
}

TEST(ToValidUTF8, MaximalSubpartsBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct row { std::string in; std::string want; };
  const row rows[] = {
      {"plain", "plain"},
      {"\xC3\xA3\xE5\xAD\x97\xF0\x9F\x98\x80", "\xC3\xA3\xE5\xAD\x97\xF0\x9F\x98\x80"},
      {"a\x80" "b", "a" + r + "b"},                  // lone continuation byte
      {"a\xE2\x82" "b", "a" + r + "b"},              // truncated 3-byte sequence
      {"\xF0\x9F\x98", r},                           // truncated at the end
      {"\xC0\xAF", r + r},                           // overlong lead
      {"\xED\xA0\x80", r + r + r},                   // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
      {"\xFE\xFF", r + r},
      {"\xE0\x80", r + r},                           // bad second byte for E0
  };
  for (const auto& row : rows) EXPECT_EQ(json::toValidUTF8(row.in), row.want) << visible(row.in);
}

TEST(Parse, Strictness) {
  const std::string deep = std::string(json::maxDepth + 1, '[') + std::string(json::maxDepth + 1, ']');
  const std::string deepest = std::string(json::maxDepth, '[') + std::string(json::maxDepth, ']');
  struct row { std::string text; bool ok; };
  const row rows[] = {
      {"", false},
      {" \n\t\r", false},
      {"{}", true},
      {" {} \n", true},
      {"{} x", false},
      {"{}{}", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"'a'", false},
      {"\xEF\xBB\xBF{}", false},  // byte order mark
      {"nul", false},
      {"{\"a\"}", false},
      {"\"a\x01\"", false},        // raw control character in a string
      {"\"\xFF\"", true},          // invalid UTF-8 inside a string is read
      {"\xFF", false},
      {"[1.5e3,-2,true,null,{\"x\":[]}]", true},
      {deepest, true},
      {deep, false},
  };
  for (const auto& r : rows) {
    auto got = json::parse(r.text);
    EXPECT_EQ(got.has_value(), r.ok) << visible(r.text.substr(0, 40));
    if (!got) {
      EXPECT_FALSE(got.error().text().empty());
    }
  }
}

TEST(Parse, KeepsDuplicateMembersInDocumentOrder) {
  auto doc = json::parse(R"({"b":1,"a":"x","b":"y\u0026"})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->type, json::node::kind::object);
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].first, "b");
  EXPECT_EQ(doc->members[0].second.type, json::node::kind::number);
  EXPECT_EQ(doc->members[1].first, "a");
  EXPECT_EQ(doc->members[2].second.text, "y&");
}

TEST(Parse, InvalidUTF8InStringsReadsAsReplacement) {
  auto doc = json::parse("[\"a\xC3\" , \"\xE2\x82\"]");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->elements.size(), 2u);
  EXPECT_EQ(doc->elements[0].text, "a\xEF\xBF\xBD");
  EXPECT_EQ(doc->elements[1].text, "\xEF\xBF\xBD");
}

const std::string idA(64, 'a');
const std::string idB(64, 'b');

TEST(Catalog, EncodesInKeyOrderWithEscapes) {
  std::map<std::string, font> fonts;
  EXPECT_EQ(*json::encodeCatalog(fonts), "{}");
  fonts[idB] = {idB, "B & Co", ".otf", ""};
  fonts[idA] = {idA, "", ".ttf", "Menu"};
  const std::string want = R"({")" + idA + R"(":{"id":")" + idA +
                           R"(","family":"","ext":".ttf","menu":"Menu"},")" + idB +
                           R"(":{"id":")" + idB + R"(","family":"B \u0026 Co","ext":".otf"}})";
  EXPECT_EQ(*json::encodeCatalog(fonts), want);
  // The same text through atomicJSON's path: an ordered_json made from the map.
  EXPECT_EQ(*json::encode(fonts), want);

  auto back = json::decodeCatalog(want);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  ASSERT_EQ((*back)->size(), 2u);
  EXPECT_EQ((*back)->at(idB).Family, "B & Co");
  EXPECT_EQ((*back)->at(idA).Menu, "Menu");
}

TEST(Catalog, Decoding) {
  struct row {
    std::string text;
    bool ok;
    bool present;     // a map, not null
    std::size_t size;
  };
  const row rows[] = {
      {"{}", true, true, 0},
      {"null", true, false, 0},
      {" null ", true, false, 0},
      {R"({"k":null})", true, true, 1},             // empty record
      {R"({"k":{"id":null,"family":"f"}})", true, true, 1},
      {R"({"k":{"size":[1]}})", true, true, 1},
      {R"({"k":{"ext":".ttf"},"k":{"id":"x"}})", true, true, 1},
      {"", false, false, 0},
      {"[]", false, false, 0},
      {"1", false, false, 0},
      {"\"{}\"", false, false, 0},
      {R"({"k":[]})", false, false, 0},
      {R"({"k":"x"})", false, false, 0},
      {R"({"k":{"id":1}})", false, false, 0},
      {R"({"k":{"menu":false}})", false, false, 0},
      {"{} {}", false, false, 0},
      {"{", false, false, 0},
  };
  for (const auto& r : rows) {
    auto got = json::decodeCatalog(r.text);
    ASSERT_EQ(got.has_value(), r.ok) << r.text;
    if (!got) {
      EXPECT_FALSE(got.error().text().empty()) << r.text;
      continue;
    }
    ASSERT_EQ(got->has_value(), r.present) << r.text;
    if (r.present) {
      EXPECT_EQ((*got)->size(), r.size) << r.text;
    }
  }
}

TEST(Catalog, LaterDuplicateReplacesTheWholeRecord) {
  auto got = json::decodeCatalog(
      R"({"k":{"id":"x","family":"old","ext":".ttf"},"k":{"id":"x","FAMILY":"a","family":"new"}})");
  ASSERT_TRUE(got && got->has_value());
  const font& f = (*got)->at("k");
  EXPECT_EQ(f.ID, "x");
  EXPECT_EQ(f.Family, "new");
  EXPECT_EQ(f.Ext, "");  // not carried over from the first record
}

TEST(StringList, Decoding) {
  using list = std::vector<std::string>;
  struct row { std::string text; bool ok; list want; };
  const row rows[] = {
      {R"(["a","b"])", true, {"a", "b"}},
      {"[]", true, {}},
      {"null", true, {}},
      {R"(["a",null])", true, {"a", ""}},
      {"\t[ \"x\" ]\r\n", true, {"x"}},
      {"", false, {}},
      {"{}", false, {}},
      {"\"a\"", false, {}},
      {"[1]", false, {}},
      {R"(["a",["b"]])", false, {}},
      {R"(["a"] x)", false, {}},
      {R"(["a"])" "\n]", false, {}},
  };
  for (const auto& r : rows) {
    auto got = json::decodeStringList(r.text);
    ASSERT_EQ(got.has_value(), r.ok) << r.text;
    if (got) {
      EXPECT_EQ(*got, r.want) << r.text;
    }
  }
}

TEST(StringList, Encoding) {
  EXPECT_EQ(*json::encodeStringList({}), "[]");
  EXPECT_EQ(*json::encodeStringList({"a", "<b>"}), R"(["a","\u003cb\u003e"])");
}

}  // namespace
}  // namespace velunara
