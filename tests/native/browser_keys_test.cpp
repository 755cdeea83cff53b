// The browser keys alone: the key of a token and the bearer test's form.
#include "core/service/browser_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velunara {
namespace {

TEST(BrowserKeys, KeyHashOfEmptyOriginAndToken) {
  // SHA-256 of the single byte 0x00.
  EXPECT_EQ(keyHash("", ""), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(BrowserKeys, TokenForm) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct row { std::string text; bool valid; };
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
  for (const std::string& auth : refused) {
    const auto blank = auth.find(' ');
    if (blank != std::string::npos) stored.push_back(keyHash(origin, auth.substr(blank + 1)));
  }
  const browserKeys keys("", stored);
  EXPECT_TRUE(keys.allowed(origin, "Bearer " + token));
  for (const std::string& auth : refused) EXPECT_FALSE(keys.allowed(origin, auth)) << auth;
}

}  // namespace
}  // namespace velunara
