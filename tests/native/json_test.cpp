#include "core/text/json.h"
#include "base/text/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/old_encoding.h"
#include "support/code_points.h"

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

// The string `in` as the writer gives it.
std::string written(std::string_view in) {
  std::string out;
  json::writer(out).string(in);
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
      {std::string("\0\b\f\r\x7f", 5), "\"\\u0000\\b\\f\\r\x7f\""},
      {"não 字 😀", "\"não 字 😀\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"a\xE2\x82" "b", "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\""},  // one per byte
      {"\xE2\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a cut U+2028 is two bytes
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"/", "\"/\""},
      {"", "\"\""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(written(r.in), r.want) << visible(r.in);
  }
}

TEST(Encode, CompactWithEscapesInKeysToo) {
  std::string out;
  json::writer w(out);
  w.beginObject();
  w.key("b<").beginArray().number("1").boolean(true).null().string("x").endArray();
  w.key("a").beginObject().endObject();
  w.key("c").beginArray().beginArray().endArray().beginObject().endObject().endArray();
  w.endObject();
  EXPECT_EQ(out, R"({"b\u003c":[1,true,null,"x"],"a":{},"c":[[],{}]})");
}

TEST(Encode, AppendsToWhatTheBufferHolds) {
  std::string out = "kept";
  json::writer(out).beginArray().string("a").endArray();
  EXPECT_EQ(out, R"(kept["a"])");
}

// The old encoder replaced each maximal ill-formed subsequence with one
// U+FFFD; the program replaces each invalid byte. Every valid text keeps
// its bytes.
TEST(Encode, SameBytesAsTheOldEncoderForValidText) {
  for (const std::string& s : testing::trickyStrings()) {
    if (json::toValidUTF8(s) != s) continue;
    ASSERT_EQ(written(s), testing::oldEncode(s)) << visible(s);
    // As a member name too.
    std::string out;
    json::writer(out).beginObject().key(s).boolean(false).endObject();
    nlohmann::ordered_json old = nlohmann::ordered_json::object();
    old[s] = false;
    ASSERT_EQ(out, testing::oldEncode(old)) << visible(s);
  }
}

TEST(Encode, WhatIsWrittenReadsBackAsValidText) {
  for (const std::string& s : testing::trickyStrings()) {
    auto back = json::parse(written(s));
    ASSERT_TRUE(back) << visible(s) << ": " << back.error().text();
    ASSERT_EQ(back->type, json::node::kind::string);
    ASSERT_EQ(back->text, json::toValidUTF8(s)) << visible(s);
  }
}

// One rule for the whole program: each byte that is not part of a
// well-formed sequence stands for one U+FFFD, as unicode::decodeAt reads it.
TEST(ToValidUTF8, EachInvalidByteBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct row { std::string in; std::string want; };
  const row rows[] = {
      {"plain", "plain"},
      {"\xC3\xA3\xE5\xAD\x97\xF0\x9F\x98\x80", "\xC3\xA3\xE5\xAD\x97\xF0\x9F\x98\x80"},
      {r, r},                                        // a real U+FFFD stays one
      {"a\x80" "b", "a" + r + "b"},                  // lone continuation byte
      {"a\xE2\x82" "b", "a" + r + r + "b"},          // truncated 3-byte sequence
      {"\xF0\x9F\x98", r + r + r},                   // truncated at the end
      {"\xC0\xAF", r + r},                           // overlong lead
      {"\xED\xA0\x80", r + r + r},                   // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
      {"\xFE\xFF", r + r},
      {"\xE0\x80", r + r},                           // bad second byte for E0
      {"\xE2\x82\xE2\x82\xAC", r + r + "\xE2\x82\xAC"},  // resumes at the next byte
  };
  for (const auto& row : rows) {
    EXPECT_EQ(json::toValidUTF8(row.in), row.want) << visible(row.in);
    EXPECT_EQ(json::toValidUTF8(row.in), unicode::encodeUTF8(velunara::testing::decodeUTF8(row.in)))
        << "the same rule as the text helpers: " << visible(row.in);
  }
}

TEST(Parse, Strictness) {
  using namespace std::string_literals;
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
      // Whatever follows the value is read, NUL bytes included.
      {"{}\0garbage"s, false},
      {"[]\0[1,2]"s, false},
      {"{}\0"s, false},
      {" [] \0 "s, false},
      {"\0"s, false},
      {"\"a\0\""s, false},      // NUL is a control character in a string too
      // Numbers are checked for syntax only, whatever their size.
      {"1e999", true},
      {"[-1e999,1E+400,-0,0.0e-0,123456789012345678901234567890]", true},
      {"-", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"1e+", false},
      {"- 1", false},
      {"0x10", false},
      {"Infinity", false},
      {"NaN", false},
      // Escapes and literals.
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\u12G4")", false},
      {R"("\U0041")", false},
      {R"("\ud800")", true},
      {"\"\\", false},
      {"\"abc", false},
      {"tru", false},
      {"nulll", false},
      {"True", false},
      // Structure.
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{\"a\":}", false},
      {"{1:2}", false},
      {"[", false},
      {"]", false},
      {"{\"a\":1", false},
      {"\f{}", false},            // only space, tab, line feed and carriage return
      {"\xC2\xA0{}", false},     // no-break space is not JSON white space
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
  EXPECT_EQ(doc->elements[1].text, "\xEF\xBF\xBD\xEF\xBF\xBD");  // one per byte
}

TEST(Parse, EscapesAndLoneSurrogates) {
  const std::string r = "\xEF\xBF\xBD";
  struct row { std::string text; std::string want; };
  const row rows[] = {
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u00e3\u5B57\u003c")", "ã字<"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      // A surrogate that is not half of a pair is one U+FFFD, and what
      // follows it is read on its own.
      {R"("\udc00")", r},
      {R"("\ud800")", r},
      {R"("a\ud800b")", "a" + r + "b"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud800\n")", r + "\n"},
      {R"("\udc00\ud800")", r + r},
      {R"("\ud800\ud800\udc00")", r + "\xF0\x90\x80\x80"},
      {R"("\ude00\ud83d")", r + r},
  };
  for (const auto& row : rows) {
    auto got = json::parse(row.text);
    ASSERT_TRUE(got) << row.text << ": " << got.error().text();
    ASSERT_EQ(got->type, json::node::kind::string) << row.text;
    EXPECT_EQ(got->text, row.want) << row.text;
  }
  // In member names too.
  auto doc = json::parse(R"({"\udc00":1})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->members.at(0).first, r);
}

TEST(Parse, ErrorsSayWhere) {
  auto got = json::parse("[1,x]");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("byte 3"), std::string::npos) << got.error().text();
}

TEST(EncodeNode, WritesBackWhatWasRead) {
  const char* rows[] = {
      R"({"b":1,"a":"x","b":[true,false,null,-1.5e+999,{}],"c":{"d":[]}})",
      R"("\u003c\u0026\u003e\u2028")",
      "[]",
      "-0",
  };
  for (const char* text : rows) {
    auto doc = json::parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(json::encode(*doc), text);
  }
  // A fixed point after one pass: escapes the dialect does not use are
  // written its way, and written again the same.
  auto doc = json::parse(R"(  {"\u0041\/" : "\ud800 \u00e9"}  )");
  ASSERT_TRUE(doc);
  const std::string once = json::encode(*doc);
  EXPECT_EQ(once, "{\"A/\":\"\xEF\xBF\xBD \xC3\xA9\"}");
  auto again = json::parse(once);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::encode(*again), once);
}

}  // namespace
}  // namespace velunara
