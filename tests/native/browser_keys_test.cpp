// The browser keys alone: the key of a token, the bearer test's form and
// the text of navegadores.json.
#include "core/service/browser_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velunara {
namespace {

// With both texts empty, what remains to be hashed is the one zero byte that keyHash adds itself.
TEST(BrowserKeys, KeyHashOfEmptyOriginAndToken) {
  // SHA-256 of the single byte 0x00.
  EXPECT_EQ(keyHash("", ""), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(BrowserKeys, TokenForm) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct row { std::string text; bool valid; };
  // A token is exactly 64 lower-case hexadecimal digits. Apart from the rows of 63, 65 and 0
  // characters, the refused ones keep the length of 64 and have one wrong character. The zero byte
  // is appended as a std::string because a literal would end at it.
  const row rows[] = {
      {token, true},
      {std::string(64, 'f'), true},
      {std::string(64, '0'), true},
      {"A" + token.substr(1), false},  // one upper-case letter
      {token.substr(0, 63) + "F", false},
      {token.substr(0, 63), false},
      {token + "0", false},
      {token.substr(0, 63) + "g", false},
      {" " + token.substr(1), false},
      {token.substr(0, 63) + std::string(1, '\0'), false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(validToken(r.text), r.valid) << '"' << r.text << '"';
}

TEST(BrowserKeys, MalformedCredentialsAreRefused) {
  const std::string origin = "https://velunara.com.br";
  const std::string token(64, 'a');
  const std::vector<std::string> refused{"", "Bearer", "Bearer ", "bearer " + token,
                                         "Bearer  " + token, "Bearer " + std::string(64, 'A'),
                                         "Bearer " + std::string(63, 'a'), "Basic " + token};
  // Every text after a scheme word has its key kept, so only the form of
  // the credential can refuse it.
  std::vector<std::string> stored{keyHash(origin, token)};
  // The split is at the first blank, so "Bearer  " plus the token stores the key of a text that
  // begins with a blank. "" and "Bearer" have no blank and add nothing.
  for (const std::string& auth : refused) {
    const auto blank = auth.find(' ');
    if (blank != std::string::npos) stored.push_back(keyHash(origin, auth.substr(blank + 1)));
  }
  const browserKeys keys("", stored);
  // Shows that origin and stored keys fit together, so the refusals below cannot come from a
  // mistake in the setup.
  EXPECT_TRUE(keys.allowed(origin, "Bearer " + token));
  for (const std::string& auth : refused) EXPECT_FALSE(keys.allowed(origin, auth)) << auth;
}

TEST(BrowserKeysFile, Decoding) {
  using list = std::vector<std::string>;
  struct row { std::string text; bool ok; list want; };
  // A document that is null counts as an empty list, yet null as an element is refused. White
  // space is accepted around the list, but anything else after the closing bracket makes the text
  // invalid.
  const row rows[] = {
      {R"(["a","b"])", true, {"a", "b"}},
      {"[]", true, {}},
      {"null", true, {}},
      {R"(["a",null])", false, {}},  // null is not a text
      {"[null]", false, {}},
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
    auto got = decodeStringList(r.text);
    // Fatal on purpose: a row that should decode and does not would otherwise skip the comparison
    // below unnoticed.
    ASSERT_EQ(got.has_value(), r.ok) << r.text;
    if (got) {
      EXPECT_EQ(*got, r.want) << r.text;
    }
  }
}

TEST(BrowserKeysFile, Encoding) {
  // The text starts out filled to show that the encoder replaces its output and does not append to
  // it.
  std::string text = "left from before";
  encodeStringList({}, text);
  EXPECT_EQ(text, "[]");
  encodeStringList({"a", "<b>"}, text);
  EXPECT_EQ(text, R"(["a","\u003cb\u003e"])");
  encodeStringList({"k1", "k2"}, text);
  EXPECT_EQ(text, R"(["k1","k2"])");
}

}  // namespace
}  // namespace velunara
