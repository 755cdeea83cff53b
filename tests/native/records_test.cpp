#include "core/records.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace velunara {
namespace {

const std::string id64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ValidID, Table) {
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

TEST(HexLower, HighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexLower(bytes), "000fa5ff");
  EXPECT_EQ(hexLower({}), "");
}

std::string dump(const nlohmann::ordered_json& j) { return *json::encode(j); }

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
  EXPECT_EQ(dump(view{{"i", "F", ".ttf", ""}, false}),
            R"({"id":"i","family":"F","ext":".ttf","active":false})");
  // A list of views is an array; an empty one is [] and never null.
  EXPECT_EQ(dump(std::vector<view>{}), "[]");
}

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
    ASSERT_TRUE(doc) << text;
    auto f = fontFromJSON(*doc);
    EXPECT_FALSE(f) << text;
    if (!f) {
      EXPECT_FALSE(f.error().text().empty()) << text;
    }
  }
}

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

}  // namespace
}  // namespace velunara
