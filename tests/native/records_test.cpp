/*
 * Checks how font records, views and the catalog turn into JSON text and back, and which
 * identifiers are valid. The dump overloads collect what the record writers produce, so the exact
 * bytes can be compared, member order and escapes included. Reading takes two steps for single
 * records, json::parse and then fontFromJSON or viewFromJSON, so bad syntax and a wrong type fail
 * at different points; decodeCatalog does both from raw text. One test compares the writers with
 * an older encoder rebuilt on nlohmann's ordered_json.
 */
#include "core/catalog/records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/text/json.h"
#include "support/old_encoding.h"
#include "support/view_reader.h"

namespace velunara {
namespace {

using velunara::testing::viewFromJSON;

// Sixteen digits four times over, 64 characters in all; most rows of the table below change one
// thing in it.
const std::string id64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ValidID, Table) {
  // `text` is a std::string and not a C string, so that the row with a NUL byte keeps its full 64
  // characters.
  struct row { std::string text; bool valid; };
  const row rows[] = {
      {id64, true},
      {std::string(64, 'f'), true},
      {std::string(64, '0'), true},
      {"A" + id64.substr(1), false},                // one upper-case letter
      {id64.substr(0, 63) + "F", false},
      {id64.substr(0, 63), false},                  // 63
      {id64 + "0", false},                          // 65
      {id64.substr(0, 62), false},                  // even length, 31 bytes
      {id64 + "00", false},                         // 33 bytes
      {id64.substr(0, 63) + "g", false},
      {id64.substr(0, 63) + " ", false},
      {id64.substr(0, 63) + std::string(1, '\0'), false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(validID(r.text), r.valid) << '"' << r.text << '"';
}

// The writer is handed `out` and fills it, so `out` is returned only after the record is written.
std::string dump(const font& f) {
  std::string out;
  json::writer w(out);
  writeFont(w, f);
  return out;
}

// A view also binds to const font&, as oldFont(v) further down relies on. Without this overload
// dump(view) would pick the font version and lose "active".
std::string dump(const view& v) {
  std::string out;
  json::writer w(out);
  writeView(w, v);
  return out;
}

std::string dump(const std::vector<view>& views) {
  std::string out;
  json::writer w(out);
  writeViews(w, views);
  return out;
}

// Only `menu` disappears when empty; an empty family is still written as "".
TEST(FontJSON, FieldOrderAndMenuLeftOutWhenEmpty) {
  struct row { font f; std::string want; };
  const row rows[] = {
      {{"i", "Fam", ".ttf", "Menu"}, R"({"id":"i","family":"Fam","ext":".ttf","menu":"Menu"})"},
      {{"i", "Fam", ".otf", ""}, R"({"id":"i","family":"Fam","ext":".otf"})"},
      {{"i", "", ".ttf", ""}, R"({"id":"i","family":"","ext":".ttf"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(dump(r.f), r.want);
}

TEST(ViewJSON, FlatWithActiveLast) {
  EXPECT_EQ(dump(view{{"i", "F", ".ttf", "M"}, true}),
            R"({"id":"i","family":"F","ext":".ttf","menu":"M","active":true})");
  // "active" is written even when it is false, unlike an empty menu.
  EXPECT_EQ(dump(view{{"i", "F", ".ttf", ""}, false}),
            R"({"id":"i","family":"F","ext":".ttf","active":false})");
  // A list of views is an array; an empty one is [] and never null.
  EXPECT_EQ(dump(std::vector<view>{}), "[]");
  EXPECT_EQ(dump(std::vector<view>{{{"i", "<", ".ttf", ""}, true}, {{"j", "", ".otf", ""}, false}}),
            R"([{"id":"i","family":"\u003c","ext":".ttf","active":true},)"
            R"({"id":"j","family":"","ext":".otf","active":false}])");
}

// writeViewMembers writes neither brace, so the caller has to open and close the object; the
// writer still puts the comma before "more".
TEST(ViewJSON, MembersLeaveTheObjectOpenForMore) {
  std::string out;
  json::writer w(out);
  w.beginObject();
  writeViewMembers(w, view{{"i", "F", ".ttf", ""}, true});
  w.key("more").boolean(false);
  w.endObject();
  EXPECT_EQ(out, R"({"id":"i","family":"F","ext":".ttf","active":true,"more":false})");
}

// The record encoders give the bytes the old encoder gave for the same
// records, built as its record conversions built them.
TEST(RecordEncoders, SameBytesAsTheOldEncoderForValidText) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the member
  // order being compared.
  const auto oldFont = [](const font& f) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = f.ID;
    j["family"] = f.Family;
    j["ext"] = f.Ext;
    if (!f.Menu.empty()) j["menu"] = f.Menu;
    return j;
  };
  const auto strings = testing::trickyStrings();
  std::map<std::string, font> fonts;
  std::vector<view> views;
  // Takes every seventh string and varies the record with the index: 7 has a menu and is not
  // active, 0 is active without one, and 21 has both.
  for (std::size_t i = 0; i < strings.size(); i += 7) {
    const std::string& s = strings[i];
    // The old encoder replaced each maximal ill-formed subsequence, the
    // program replaces each invalid byte: the same bytes for valid text.
    if (json::toValidUTF8(s) != s) continue;
    const font f{s, s, ".ttf", i % 2 ? s : ""};
    fonts.insert_or_assign(s, f);
    views.push_back(toView(f, i % 3 == 0));
  }
  nlohmann::ordered_json oldMap = nlohmann::ordered_json::object();
  // std::map iterates in key order, so the old object is built in the order that encodeCatalog is
  // expected to write.
  for (const auto& [id, f] : fonts) oldMap[id] = oldFont(f);
  std::string text;
  encodeCatalog(fonts, text);
  EXPECT_EQ(text, testing::oldEncode(oldMap));

  nlohmann::ordered_json oldList = nlohmann::ordered_json::array();
  for (const view& v : views) {
    // The view is read as a font first and "active" added after it, which puts that member last.
    nlohmann::ordered_json j = oldFont(v);
    j["active"] = v.Active;
    oldList.push_back(j);
  }
  EXPECT_EQ(dump(views), testing::oldEncode(oldList));
}

// Names match in any case, and the last one wins whatever its spelling. A null counts as a value
// too: "a" followed by null leaves the family empty. A document that is just null gives an empty
// record, and unknown members are skipped.
TEST(FontFromJSON, MembersMatchedWithoutCaseLaterWins) {
  struct row { const char* text; font want; };
  const row rows[] = {
      {R"({"ID":"a","Family":"b","EXT":".ttf","mEnU":"m","size":12})", {"a", "b", ".ttf", "m"}},
      {R"({"family":"a","FAMILY":"b","family":"c"})", {"", "c", "", ""}},
      {R"({"family":"a","FAMILY":"b"})", {"", "b", "", ""}},
      {R"({"id":"x","family":null})", {"x", "", "", ""}},
      {R"({"family":"a","family":null})", {"", "", "", ""}},
      {R"({"other":{"deep":[1,2,{"x":null}]},"ext":".otf"})", {"", "", ".otf", ""}},
      {R"({"active":true})", {"", "", "", ""}},  // not a member of font
      {"null", {}},
      {"{}", {}},
  };
  for (const auto& r : rows) {
    auto doc = json::parse(r.text);
    ASSERT_TRUE(doc) << r.text;
    auto f = fontFromJSON(*doc);
    ASSERT_TRUE(f) << r.text << ": " << f.error().text();
    EXPECT_EQ(f->ID, r.want.ID) << r.text;
    EXPECT_EQ(f->Family, r.want.Family) << r.text;
    EXPECT_EQ(f->Ext, r.want.Ext) << r.text;
    EXPECT_EQ(f->Menu, r.want.Menu) << r.text;
  }
}

TEST(FontFromJSON, WrongTypesAreErrors) {
  const char* rows[] = {
      R"([])", R"("x")", R"(1)", R"(true)",
      R"({"id":1})", R"({"family":true})", R"({"ext":[]})", R"({"MENU":{}})",
      // An overwritten member is still read, so its type still counts.
      R"({"family":1,"family":"a"})",
  };
  for (const char* text : rows) {
    auto doc = json::parse(text);
    // Each text is valid JSON, so the failure has to come from fontFromJSON and not from the
    // parser.
    ASSERT_TRUE(doc) << text;
    auto f = fontFromJSON(*doc);
    EXPECT_FALSE(f) << text;
    if (!f) {
      EXPECT_FALSE(f.error().text().empty()) << text;
    }
  }
}

// null reads as false, but the string "true" and the number 1 are errors: nothing is converted to
// a boolean.
TEST(ViewFromJSON, ReadsActive) {
  struct row { const char* text; bool ok; bool active; };
  const row rows[] = {
      {R"({"id":"i","Active":true})", true, true},
      {R"({"active":true,"ACTIVE":false})", true, false},
      {R"({"active":null})", true, false},
      {R"({"active":"true"})", false, false},
      {R"({"active":1})", false, false},
  };
  for (const auto& r : rows) {
    auto doc = json::parse(r.text);
    ASSERT_TRUE(doc) << r.text;
    auto v = viewFromJSON(*doc);
    ASSERT_EQ(v.has_value(), r.ok) << r.text;
    if (v) {
      EXPECT_EQ(v->Active, r.active) << r.text;
    }
  }
  // What is written reads back the same.
  const view original{{"i", "F & G", ".otf", "M"}, true};
  auto doc = json::parse(dump(original));
  ASSERT_TRUE(doc);
  auto back = viewFromJSON(*doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, "i");
  EXPECT_EQ(back->Family, "F & G");
  EXPECT_EQ(back->Ext, ".otf");
  EXPECT_EQ(back->Menu, "M");
  EXPECT_TRUE(back->Active);
}

const std::string idA(64, 'a');
const std::string idB(64, 'b');

TEST(Catalog, EncodesInKeyOrderWithEscapes) {
  std::map<std::string, font> fonts;
  // Starts with old text to show that encodeCatalog replaces the string's content and does not
  // append to it.
  std::string text = "left from before";
  encodeCatalog(fonts, text);
  EXPECT_EQ(text, "{}");
  // Added before idA, so the output order below has to come from the keys and not from the order
  // of insertion.
  fonts[idB] = {idB, "B & Co", ".otf", ""};
  fonts[idA] = {idA, "", ".ttf", "Menu"};
  const std::string want = R"({")" + idA + R"(":{"id":")" + idA +
                           R"(","family":"","ext":".ttf","menu":"Menu"},")" + idB +
                           R"(":{"id":")" + idB + R"(","family":"B \u0026 Co","ext":".otf"}})";
  encodeCatalog(fonts, text);
  EXPECT_EQ(text, want);

  // The result has two levels, an expected for errors and an optional that is empty for null,
  // hence (*back)-> to reach the map.
  auto back = decodeCatalog(want);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  ASSERT_EQ((*back)->size(), 2u);
  EXPECT_EQ((*back)->at(idB).Family, "B & Co");
  EXPECT_EQ((*back)->at(idA).Menu, "Menu");

  // One font: its record under its identifier, & escaped, no menu member.
  const std::string id(64, 'c');
  encodeCatalog({{id, {id, "A&B", ".ttf", ""}}}, text);
  EXPECT_EQ(text, R"({")" + id + R"(":{"id":")" + id + R"(","family":"A\u0026B","ext":".ttf"}})");
}

TEST(Catalog, Decoding) {
  using namespace std::string_literals;
  // `ok` is whether decoding succeeds, `present` whether it gave a map, and `size` the number of
  // entries. "null" succeeds without a map, while "{}" gives an empty one. Text is a std::string,
  // and the row with a NUL needs its s suffix: a plain literal would end after "{}" and be
  // accepted.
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
      {"{}\0garbage"s, false, false, 0},
      // An ignored member is only checked for syntax.
      {R"({"k":{"id":"x","size":1e999,"when":-1E+400}})", true, true, 1},
      {R"({"k":{"id":"x","size":1e}})", false, false, 0},
      // Lone surrogates are text like any other.
      {R"({"k":{"family":"\udc00","x\ud800":"\ud800"}})", true, true, 1},
  };
  for (const auto& r : rows) {
    auto got = decodeCatalog(r.text);
    ASSERT_EQ(got.has_value(), r.ok) << r.text;
    if (!got) {
      EXPECT_FALSE(got.error().text().empty()) << r.text;
      // A failed decoding has no value, so the checks below must not look into it.
      continue;
    }
    ASSERT_EQ(got->has_value(), r.present) << r.text;
    if (r.present) {
      EXPECT_EQ((*got)->size(), r.size) << r.text;
    }
  }
}

// Duplicates work differently on the two levels. Inside one record a later member overwrites only
// itself, so "FAMILY" gives way to "family"; a later record under the same key starts empty.
TEST(Catalog, LaterDuplicateReplacesTheWholeRecord) {
  auto got = decodeCatalog(
      R"({"k":{"id":"x","family":"old","ext":".ttf"},"k":{"id":"x","FAMILY":"a","family":"new"}})");
  ASSERT_TRUE(got && got->has_value());
  const font& f = (*got)->at("k");
  EXPECT_EQ(f.ID, "x");
  EXPECT_EQ(f.Family, "new");
  EXPECT_EQ(f.Ext, "");  // not carried over from the first record
}

TEST(Catalog, LoneSurrogateInAFamilyReadsAsReplacement) {
  auto got = decodeCatalog(R"({"k":{"family":"a\udc00b\ud83d","size":1e999}})");
  ASSERT_TRUE(got && got->has_value());
  // EF BF BD is U+FFFD in UTF-8, one for each lone surrogate. The literal is split before b
  // because b is a hex digit and would otherwise be read as part of the \xBD escape.
  EXPECT_EQ((*got)->at("k").Family, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velunara
