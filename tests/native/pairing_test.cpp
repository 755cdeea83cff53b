// Browser pairing and the stored browser keys, directly and over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/records.h"
#include "core/service/browser_keys.h"
#include "core/service/service.h"
#include "core/text/json.h"
#include "platform/platform.h"
#include "support/catalog_fixture.h"
#include "support/http_client.h"
#include "support/service_fixture.h"
#include "support/sfnt.h"

namespace velunara::testing {
namespace {

using namespace std::chrono_literals;

const call pairing{.method = "POST", .path = "/v1/conectar"};

call listWith(const std::string& token, const std::string& origin = firstOrigin) {
  return {.origin = origin, .token = token};
}

std::string quotedList(const std::vector<std::string>& keys) {
  std::string s = "[";
  for (const auto& k : keys) s += (s.size() > 1 ? ",\"" : "\"") + k + "\"";
  return s + "]";
}

class Pairing : public transportTest {};

TEST_P(Pairing, ApprovedBrowserGetsATokenBoundToItsOrigin) {
  std::vector<std::string> asked;
  answerWith([&](const std::string& origin) {
    asked.push_back(origin);
    return true;
  });
  const reply a = send({.method = "POST", .path = "/v1/conectar", .origin = secondOrigin});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_EQ(a.body.size(), std::string("{\"token\":\"\",\"version\":\"1.0.1\"}\n").size() + 64);
  const std::string token = a.body.substr(10, 64);
  EXPECT_TRUE(validToken(token)) << token;
  EXPECT_EQ(a.body, "{\"token\":\"" + token + "\",\"version\":\"1.0.1\"}\n");
  EXPECT_EQ(asked, std::vector<std::string>{secondOrigin});

  // Only the key is stored, compact and without a line feed.
  EXPECT_EQ(keysFile(), quotedList({keyHash(secondOrigin, token)}));
  EXPECT_EQ(send(listWith(token, secondOrigin)).status, 200);
  // The origin is part of the key: the same token from the other origin fails.
  EXPECT_EQ(send(listWith(token, firstOrigin)).status, 401);
}

TEST_P(Pairing, RefusalStoresNothing) {
  answerWith([](const std::string&) { return false; });
  const reply a = send(pairing);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, errorText("Conexão recusada no Windows."));
  EXPECT_EQ(keysFile(), std::nullopt);
  EXPECT_EQ(prompts(), 1);

  // The gate was released: the next request asks again.
  answerWith([](const std::string&) { return true; });
  EXPECT_FALSE(pairToken().empty());
}

TEST_P(Pairing, SameBrowserPairedTwiceKeepsBothTokens) {
  const std::string first = pairToken();
  const std::string second = pairToken();
  ASSERT_NE(first, second);
  EXPECT_EQ(keysFile(), quotedList({keyHash(firstOrigin, first), keyHash(firstOrigin, second)}));
  EXPECT_EQ(send(listWith(first)).status, 200);
  EXPECT_EQ(send(listWith(second)).status, 200);
}

TEST_P(Pairing, ThirtyThirdPairingDropsTheOldestKey) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 33; ++i) {
    tokens.push_back(pairToken());
    ASSERT_FALSE(tokens.back().empty()) << "pairing " << i;
  }
  std::vector<std::string> expected;
  for (int i = 1; i < 33; ++i) expected.push_back(keyHash(firstOrigin, tokens[i]));
  EXPECT_EQ(keysFile(), quotedList(expected));

  const reply oldest = send(listWith(tokens[0]));
  EXPECT_EQ(oldest.status, 401);
  EXPECT_EQ(oldest.body, errorText("Conecte este navegador ao Windows."));
  EXPECT_EQ(send(listWith(tokens[1])).status, 200);
  EXPECT_EQ(send(listWith(tokens[32])).status, 200);
}

TEST_P(Pairing, UnwritableKeyFileKeepsTheOldKeys) {
  const std::string old = pairToken();
  // A directory where the file should go: the rename onto it fails.
  ASSERT_FALSE(platform::removeFile(keysPath()));
  ASSERT_FALSE(platform::makeDirs(keysPath()));

  const reply a = send(pairing);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, errorText("Não foi possível salvar a conexão."));
  EXPECT_EQ(send(listWith(old)).status, 200);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : platform::listDir(appDir())) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fontes-ativas", "navegadores.json"}));
}

INSTANTIATE_TEST_SUITE_P(Both, Pairing,
                         ::testing::Values(transport::direct, transport::loopback),
                         transportName);

// ---------------------------------------------------------------- direct

using PairingDirect = serviceTest;

TEST_F(PairingDirect, OpenServiceReadsTheKeyFile) {
  const std::string token(64, 'c');
  const std::string key = keyHash(firstOrigin, token);
  std::vector<std::string> many{key};
  for (int i = 0; i < 39; ++i) many.push_back(std::string(64, 'f'));
  struct row {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool opens;
    bool tokenWorks;
  };
  const row rows[] = {
      {"no file", std::nullopt, true, false},
      {"null", "null", true, false},
      {"empty list", "[]", true, false},
      {"the key", quotedList({key}), true, true},
      {"key among others, white space around", " [\"x\", \"" + key + "\"]\n", true, true},
      // Read unexamined, even beyond the limit of kept keys.
      {"forty keys", quotedList(many), true, true},
      {"empty file", "", false, false},
      {"object", "{}", false, false},
      {"number in the list", "[1]", false, false},
      {"null in the list", "[\"" + key + "\",null]", false, false},
      {"data after the list", "[] []", false, false},
      {"not JSON", "nope", false, false},
  };
  for (const auto& r : rows) {
    (void)platform::removeFile(keysPath());
    if (r.content) writeKeysFile(*r.content);
    auto s = openService(fonts, appDir(), {.approve = [](const std::string&) { return true; }});
    ASSERT_EQ(s.has_value(), r.opens) << r.name;
    if (!s) {
      EXPECT_FALSE(s.error().text().empty()) << r.name;
      continue;
    }
    EXPECT_EQ((*s)->allowed(firstOrigin, "Bearer " + token), r.tokenWorks) << r.name;

    // Served, it keeps a new key in the directory it was given, activates
    // an upload in the catalog it was given, and asks no probe.
    svc = std::move(*s);
    const std::string paired = pairToken(transport::direct);
    auto stored = decodeStringList(keysFile().value_or(""));
    ASSERT_TRUE(stored) << r.name;
    ASSERT_FALSE(stored->empty()) << r.name;
    EXPECT_EQ(stored->back(), keyHash(firstOrigin, paired)) << r.name;
    const auto bytes = minimalFont(std::string("Aberta ") + r.name);
    const reply up = direct({.method = "POST",
                             .token = paired,
                             .contentType = "application/octet-stream",
                             .body = std::string(bytes.begin(), bytes.end())});
    ASSERT_EQ(up.status, 200) << r.name << ": " << up.body;
    EXPECT_EQ(up.body.find("visibleToApplications"), std::string::npos) << r.name;
    const auto listed = fonts->list();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                            [&](const view& v) { return v.ID == digestOf(bytes); }))
        << r.name;
  }
}

TEST_F(PairingDirect, OpenServicePassesOtherReadErrorsOn) {
  ASSERT_FALSE(platform::makeDirs(keysPath()));
  auto s = openService(fonts, appDir(), {.approve = [](const std::string&) { return true; }});
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().text().empty());
}

// Removing leftover writes is a tidy-up: a directory it cannot list (here
// one that does not exist) does not keep the service from opening, and the
// key file decides what is paired.
TEST_F(PairingDirect, OpenServiceOverADirectoryItCannotListReadsTheKeysAlone) {
  const std::string missing = platform::joinPath(appDir(), "nao-existe");
  ASSERT_TRUE(platform::listDir(missing).err);
  auto s = openService(fonts, missing, {});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE((*s)->allowed(firstOrigin, "Bearer " + std::string(64, 'a')));
}

// A service without a catalog could answer the gate's refusals for a
// while, until its own pairing let a request through to a font route.
TEST_F(PairingDirect, OpenServiceRefusesToServeNoCatalog) {
  auto s = openService(nullptr, appDir(), {.approve = [](const std::string&) { return true; }});
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().text().empty());
}

TEST_F(PairingDirect, OpenServiceRemovesLeftoverWritesOfTheKeyFile) {
  writeKeysFile("[]");
  const auto put = [&](const std::string& name) {
    auto f = platform::createTruncate(platform::joinPath(appDir(), name));
    ASSERT_TRUE(f) << name;
  };
  put(".write-123");
  put(".write-");
  put(".instalar-77");  // the installer's, not ours
  put("x.write-1");
  ASSERT_FALSE(platform::makeDirs(platform::joinPath(appDir(), ".write-dir")));
  reopenService();

  std::vector<std::string> left;
  const platform::dirListing listed = platform::listDir(appDir());
  ASSERT_FALSE(listed.err) << listed.err.text();
  for (const auto& e : listed.entries) left.push_back(e.name);
  std::sort(left.begin(), left.end());
  for (const char* gone : {".write-123", ".write-"}) {
    EXPECT_FALSE(std::binary_search(left.begin(), left.end(), gone)) << gone;
  }
  for (const char* kept : {".instalar-77", ".write-dir", "navegadores.json", "x.write-1"}) {
    EXPECT_TRUE(std::binary_search(left.begin(), left.end(), kept)) << kept;
  }
}

TEST_F(PairingDirect, LongKeyFileIsShortenedByTheNextPairing) {
  const std::string oldest(64, 'c');
  std::vector<std::string> keys{keyHash(firstOrigin, oldest)};
  for (int i = 0; i < 39; ++i) keys.push_back(std::string(64, 'f'));
  writeKeysFile(quotedList(keys));
  reopenService();

  const std::string token = pairToken(transport::direct);
  auto stored = decodeStringList(keysFile().value_or(""));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 32u);
  EXPECT_EQ(stored->back(), keyHash(firstOrigin, token));
  EXPECT_FALSE(svc->allowed(firstOrigin, "Bearer " + oldest));
}

TEST_F(PairingDirect, CancelledWhileTheUserDecidesWritesNothing) {
  http::request r;
  r.method = "POST";
  r.path = "/v1/conectar";
  r.headers.emplace_back("Origin", firstOrigin);
  answerWith([&](const std::string&) {
    r.cancelFlag->store(true);  // the page went away, then the user said yes
    return true;
  });
  http::responseWriter w;
  svc->pair(w, r, firstOrigin);
  // Whoever still reads the answer is told to ask again; no token.
  EXPECT_EQ(w.status(), 410);
  EXPECT_EQ(w.body(), errorText(pairingExpiredText));
  EXPECT_EQ(w.body().find("token"), std::string::npos);
  EXPECT_EQ(keysFile(), std::nullopt);

  answerWith([](const std::string&) { return true; });
  EXPECT_FALSE(pairToken(transport::direct).empty());
}

// ---------------------------------------------------------------- loopback

class PairingLoopback : public serviceTest {
 protected:
  void SetUp() override {
    serviceTest::SetUp();
    serveLoopback();
  }
};

TEST_F(PairingLoopback, SecondRequestWhileTheFirstWaitsIsRefused) {
  const std::string earlier = pairToken(transport::loopback);
  latch asked, decided;
  answerWith([&](const std::string&) {
    asked.open();
    return decided.wait();
  });
  reply first;
  std::thread waiting([&] { first = send(pairing, transport::loopback); });
  releaseAndJoin done{decided, waiting};
  ASSERT_TRUE(asked.wait());

  const reply second = send(pairing, transport::loopback);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, errorText("Já existe um pedido de conexão aberto no Windows."));
  EXPECT_EQ(prompts(), 2);  // the earlier pairing and the waiting one
  // The keys are not locked while the user decides.
  EXPECT_EQ(send(listWith(earlier), transport::loopback).status, 200);

  decided.open();
  waiting.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(prompts(), 2);
}

TEST_F(PairingLoopback, ClientGoneBeforeTheAnswerStoresNothing) {
  std::atomic<int> calls{0};
  latch asked, answered;
  std::atomic<bool> sawCancel{false};
  answerWith([&](const std::string&) {
    if (calls++ > 0) return true;
    // No other request has reached the server yet: this flag is ours.
    const auto flag = lastCancelFlag();
    asked.open();
    // Says yes only once the server has noticed the page leave.
    sawCancel = flag && eventually([&] { return flag->load(); });
    answered.open();
    return true;
  });
  {
    rawClient client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(requestHead(pairing)));
    ASSERT_TRUE(asked.wait());
    client.close();
  }
  ASSERT_TRUE(answered.wait());
  EXPECT_TRUE(sawCancel);
  // The gate frees once the abandoned pairing has ended.
  reply next;
  ASSERT_TRUE(eventually([&] {
    next = send(pairing, transport::loopback);
    return next.status != 409;
  }));
  ASSERT_EQ(next.status, 200) << next.body;
  const std::string token = next.body.substr(10, 64);
  // Only the second pairing's key.
  EXPECT_EQ(keysFile(), quotedList({keyHash(firstOrigin, token)}));
}

// The user says yes after the request's read time has run out: the server
// has cancelled the request, so no token is made and none reaches the page.
using PairingReadTime = serviceTest;

TEST_F(PairingReadTime, YesAfterTheReadTimeStoresNothing) {
  http::settings quick;
  quick.readTimeout = 300ms;
  serveLoopback(quick);
  std::atomic<bool> sawCancel{false};
  answerWith([&](const std::string&) {
    const auto flag = lastCancelFlag();
    sawCancel = flag && eventually([&] { return flag->load(); });
    return true;
  });
  rawClient client(port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(requestHead(pairing)));
  const auto rest = client.readUntilClose(10s);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(sawCancel);
  // The page, still connected, gets an error it can show, never an empty 200.
  EXPECT_EQ(rest->rfind("HTTP/1.1 410 ", 0), 0u) << *rest;
  EXPECT_NE(rest->find(errorText(pairingExpiredText)), std::string::npos) << *rest;
  EXPECT_EQ(rest->find("token"), std::string::npos) << *rest;
  EXPECT_EQ(keysFile(), std::nullopt);
}

}  // namespace
}  // namespace velunara::testing
