// The request gate as a plain function of the request.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/app_layout.h"
#include "core/catalog/catalog.h"
#include "core/http/message.h"
#include "core/service/service.h"
#include "support/recording_driver.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"

namespace velunara {
namespace {

struct call {
  std::string method = "GET";
  std::string path = "/v1/fontes";
  std::string host = "127.0.0.1:47736";
  std::string origin = "https://velunara.com.br";
  std::string marker = "1";  // "-" leaves the header out
  std::string authorization;
  peerVerdict peer = peerVerdict::unknown;
};

// A service for the gate's answers alone, made as the connector makes one:
// over an empty catalog, with the keys in a directory of its own that holds
// none, so that no request passes the bearer test.
struct gateOnly {
  explicit gateOnly(serviceHooks hooks = {}) {
    auto made = openService(fonts, dir.path(), std::move(hooks));
    if (!made) throw std::runtime_error("openService: " + made.error().text());
    svc = std::move(*made);
  }

  testing::tempDir dir;
  testing::recordingDriver fontTable;
  std::shared_ptr<catalog> fonts =
      std::make_shared<catalog>(dir.join(catalogDirName), fontTable);
  std::unique_ptr<service> svc;
};

http::request requestOf(const call& c) {
  http::request r;
  r.method = c.method;
  r.path = c.path;
  r.target = c.path;
  if (c.host != "-") r.headers.emplace_back("Host", c.host);
  if (c.origin != "-") r.headers.emplace_back("Origin", c.origin);
  if (c.marker != "-") r.headers.emplace_back("X-Letravento", c.marker);
  if (!c.authorization.empty()) r.headers.emplace_back("Authorization", c.authorization);
  return r;
}

// The gate's answer as the server gets it: at once, or from the
// continuation it leaves for a handler thread.
http::responseWriter handle(service& s, const call& c) {
  http::request r = requestOf(c);
  http::responseWriter w;
  if (http::continuation rest = s.tryServeHTTP(w, r, c.peer)) {
    // Only pairing (it asks the user) is left for a handler thread here.
    EXPECT_EQ(c.path, "/v1/conectar") << c.method;
    rest(w, r);
  }
  return w;
}

const char* const corsHeaders[] = {"Access-Control-Allow-Origin", "Vary", "Cache-Control"};
const char* const preflightHeaders[] = {"Access-Control-Allow-Methods",
                                        "Access-Control-Allow-Headers",
                                        "Access-Control-Allow-Private-Network"};

TEST(Gate, RefusesForeignHostsAndOriginsAsPlainText) {
  struct row { const char* name; call c; };
  const row rows[] = {
      {"localhost by name", {.host = "localhost:47736"}},
      {"address without port", {.host = "127.0.0.1"}},
      {"no host", {.host = "-"}},
      {"no origin", {.origin = "-"}},
      {"empty origin", {.origin = ""}},
      {"origin with slash", {.origin = "https://velunara.com.br/"}},
      {"origin in capitals", {.origin = "https://Velunara.com.br"}},
      {"origin with port", {.origin = "https://velunara.com.br:443"}},
      {"plain http", {.origin = "http://velunara.com.br"}},
      {"other site", {.origin = "https://evil.example"}},
      {"preflight from other site", {.method = "OPTIONS", .origin = "https://evil.example"}},
  };
  for (const auto& r : rows) {
    gateOnly s;
    const auto w = handle(*s.svc, r.c);
    EXPECT_EQ(w.status(), 403) << r.name;
    EXPECT_EQ(w.body(), "Origem não autorizada.\n") << r.name;
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8") << r.name;
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff") << r.name;
    for (const char* h : corsHeaders) EXPECT_FALSE(w.header(h)) << r.name << " " << h;
  }
}

TEST(Gate, PreflightOnAnyPathWithoutMarker) {
  for (const char* origin : {"https://velunara.com.br", "https://www.velunara.com.br"}) {
    for (const char* path : {"/x", "/v1/fontes", "/v1/conectar"}) {
      gateOnly s;
      const auto w = handle(*s.svc, {.method = "OPTIONS", .path = path, .origin = origin, .marker = "-"});
      EXPECT_EQ(w.status(), 204) << path;
      EXPECT_EQ(w.body(), "") << path;
      EXPECT_EQ(w.header("Access-Control-Allow-Origin"), origin);
      EXPECT_EQ(w.header("Vary"), "Origin");
      EXPECT_EQ(w.header("Cache-Control"), "no-store");
      EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
      EXPECT_EQ(w.header("Access-Control-Allow-Headers"), "Authorization, Content-Type, X-Letravento");
      EXPECT_EQ(w.header("Access-Control-Allow-Private-Network"), "true");
      EXPECT_FALSE(w.header("Access-Control-Allow-Credentials"));
      EXPECT_FALSE(w.header("Access-Control-Max-Age"));
    }
  }
}

TEST(Gate, AnswersInOrder) {
  const std::string token(64, 'a');
  struct row {
    const char* name;
    call c;
    int status;
    const char* body;
  };
  const row rows[] = {
      {"no marker", {.marker = "-"}, 400, "{\"error\":\"Pedido inválido.\"}\n"},
      {"marker true", {.marker = "true"}, 400, "{\"error\":\"Pedido inválido.\"}\n"},
      {"marker 11", {.marker = "11"}, 400, "{\"error\":\"Pedido inválido.\"}\n"},
      {"no marker on pairing", {.method = "POST", .path = "/v1/conectar", .marker = "-"}, 400,
       "{\"error\":\"Pedido inválido.\"}\n"},
      {"list without token", {}, 401, "{\"error\":\"Conecte este navegador ao Windows.\"}\n"},
      {"unknown token", {.authorization = "Bearer " + token}, 401,
       "{\"error\":\"Conecte este navegador ao Windows.\"}\n"},
      {"unknown route without token", {.method = "PUT"}, 401,
       "{\"error\":\"Conecte este navegador ao Windows.\"}\n"},
      {"GET on the pairing path", {.path = "/v1/conectar"}, 401,
       "{\"error\":\"Conecte este navegador ao Windows.\"}\n"},
      {"lower-case method on pairing path", {.method = "post", .path = "/v1/conectar"}, 401,
       "{\"error\":\"Conecte este navegador ao Windows.\"}\n"},
      // Pairing needs no token; this service has no one to ask, so it refuses.
      {"pairing", {.method = "POST", .path = "/v1/conectar"}, 403,
       "{\"error\":\"Conexão recusada no Windows.\"}\n"},
  };
  for (const auto& r : rows) {
    gateOnly s;
    const auto w = handle(*s.svc, r.c);
    EXPECT_EQ(w.status(), r.status) << r.name;
    EXPECT_EQ(w.body(), r.body) << r.name;
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8") << r.name;
    // Admitted requests carry the CORS headers, so the page can read the answer.
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "https://velunara.com.br") << r.name;
    EXPECT_EQ(w.header("Vary"), "Origin") << r.name;
    EXPECT_EQ(w.header("Cache-Control"), "no-store") << r.name;
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff") << r.name;
    for (const char* h : preflightHeaders) EXPECT_FALSE(w.header(h)) << r.name << " " << h;
  }
}

// A client that the server found to be another account's, or this user's in
// another session, is told so on every request it can read an answer to,
// before anything could ask the user or use a token; a client that could
// not be looked up is served as before.
TEST(Gate, RefusedClientsGet421BeforeMarkerAndToken) {
  const std::string token(64, 'a');
  const std::string otherSession = testing::errorText(otherSessionText);
  const std::string otherAccount = testing::errorText(otherAccountText);
  struct row {
    const char* name;
    call c;
    int status;
    std::string body;
  };
  const row rows[] = {
      {"list, other session", {.peer = peerVerdict::otherSession}, 421, otherSession},
      {"list, other account", {.peer = peerVerdict::otherAccount}, 421, otherAccount},
      {"no marker", {.marker = "-", .peer = peerVerdict::otherAccount}, 421, otherAccount},
      {"with a token", {.authorization = "Bearer " + token, .peer = peerVerdict::otherSession},
       421, otherSession},
      {"unknown route", {.method = "PUT", .path = "/x", .peer = peerVerdict::otherAccount}, 421,
       otherAccount},
      // No question is put to this user on behalf of that client.
      {"pairing", {.method = "POST", .path = "/v1/conectar", .peer = peerVerdict::otherSession},
       421, otherSession},
      {"removal", {.method = "DELETE", .path = "/v1/fontes/" + token,
                   .peer = peerVerdict::otherAccount},
       421, otherAccount},
      // The page must read the answer, so the preflight stays as it was.
      {"preflight", {.method = "OPTIONS", .marker = "-", .peer = peerVerdict::otherAccount}, 204,
       ""},
      {"unknown client is served", {.peer = peerVerdict::unknown}, 401,
       testing::errorText("Conecte este navegador ao Windows.")},
      {"own client is served", {.peer = peerVerdict::allow}, 401,
       testing::errorText("Conecte este navegador ao Windows.")},
  };
  for (const auto& r : rows) {
    gateOnly s({.approve = [&](const std::string&) {
      ADD_FAILURE() << r.name << ": the user was asked";
      return false;
    }});
    const auto w = handle(*s.svc, r.c);
    EXPECT_EQ(w.status(), r.status) << r.name;
    EXPECT_EQ(w.body(), r.body) << r.name;
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "https://velunara.com.br") << r.name;
    EXPECT_EQ(w.header("Vary"), "Origin") << r.name;
    EXPECT_EQ(w.header("Cache-Control"), "no-store") << r.name;
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff") << r.name;
    // The connection ends after the refusal, so the next request is looked
    // up afresh; and nothing of its body is read.
    EXPECT_EQ(w.header("Connection"), r.status == 421 ? std::optional<std::string>("close")
                                                      : std::nullopt)
        << r.name;
  }

  // A foreign host or origin is refused as before, whoever the client is.
  for (auto peer : {peerVerdict::otherSession, peerVerdict::otherAccount}) {
    gateOnly s;
    const auto w = handle(*s.svc, {.origin = "https://evil.example", .peer = peer});
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), "Origem não autorizada.\n");
    EXPECT_FALSE(w.header("Access-Control-Allow-Origin"));
  }
}

// The gate's decision alone, from the request alone: the order of the tests
// and the route each method and path lead to.
TEST(Gate, AdmitDecidesFromTheRequestAlone) {
  using outcome = admission::outcome;
  const std::string id(64, 'b');
  struct row {
    const char* name;
    call c;
    outcome what;
    std::optional<route> to = std::nullopt;  // looked at only when routed
    std::string id = "";        // looked at only for a removal
  };
  const row rows[] = {
      {"foreign origin before preflight", {.method = "OPTIONS", .origin = "https://evil.example"},
       outcome::foreignOrigin},
      {"foreign host before marker", {.host = "localhost:47736", .marker = "-"},
       outcome::foreignOrigin},
      {"preflight before marker", {.method = "OPTIONS", .path = "/v1/conectar", .marker = "-"},
       outcome::preflight},
      {"foreign origin before the client",
       {.origin = "https://evil.example", .peer = peerVerdict::otherAccount},
       outcome::foreignOrigin},
      {"preflight before the client",
       {.method = "OPTIONS", .peer = peerVerdict::otherSession}, outcome::preflight},
      {"the client before the marker", {.marker = "-", .peer = peerVerdict::otherSession},
       outcome::misdirected},
      {"the client before pairing",
       {.method = "POST", .path = "/v1/conectar", .peer = peerVerdict::otherAccount},
       outcome::misdirected},
      {"marker before pairing", {.method = "POST", .path = "/v1/conectar", .marker = "-"},
       outcome::unmarked},
      {"pairing", {.method = "POST", .path = "/v1/conectar"}, outcome::routed, route::pairing},
      {"GET on the pairing path", {.path = "/v1/conectar"}, outcome::routed, std::nullopt},
      {"list", {}, outcome::routed, route::list},
      {"lower-case list", {.method = "get"}, outcome::routed, std::nullopt},
      {"upload", {.method = "POST"}, outcome::routed, route::upload},
      {"removal", {.method = "DELETE", .path = "/v1/fontes/" + id}, outcome::routed,
       route::removal, id},
      {"removal, empty id", {.method = "DELETE", .path = "/v1/fontes/"}, outcome::routed,
       route::removal, ""},
      {"removal, id with slashes", {.method = "DELETE", .path = "/v1/fontes/a/b/"},
       outcome::routed, route::removal, "a/b/"},
      {"DELETE without the slash", {.method = "DELETE"}, outcome::routed, std::nullopt},
      {"GET with the slash", {.path = "/v1/fontes/"}, outcome::routed, std::nullopt},
  };
  for (const auto& r : rows) {
    http::request req;
    req.method = r.c.method;
    req.path = r.c.path;
    req.target = r.c.path;
    if (r.c.host != "-") req.headers.emplace_back("Host", r.c.host);
    if (r.c.origin != "-") req.headers.emplace_back("Origin", r.c.origin);
    if (r.c.marker != "-") req.headers.emplace_back("X-Letravento", r.c.marker);
    const admission a = admit(req, r.c.peer);
    EXPECT_EQ(a.what, r.what) << r.name;
    EXPECT_EQ(a.origin, r.c.origin) << r.name;
    if (r.what == outcome::misdirected) {
      EXPECT_EQ(a.client, r.c.peer) << r.name;
    }
    if (r.what != outcome::routed) continue;
    EXPECT_EQ(a.to, r.to) << r.name;
    if (r.to == route::removal) {
      EXPECT_EQ(a.id, r.id) << r.name;
    }
  }
}

// Routing after the bearer test, with and without a valid token: directly,
// and through the real server, which decodes the path.
class RouteTable : public testing::transportTest {};

TEST_P(RouteTable, PicksTheRouteByExactMethodAndPath) {
  const std::string token = pairToken();
  ASSERT_FALSE(token.empty());
  const std::string id(64, 'b');
  const std::string unknown = "{\"error\":\"Operação desconhecida.\"}\n";
  const std::string list = "{\"fonts\":[],\"version\":\"1.0.1\"}\n";
  const std::string removed = "{\"removed\":true}\n";
  const std::string noToken = "{\"error\":\"Conecte este navegador ao Windows.\"}\n";
  struct row {
    const char* method;
    std::string path;
    std::string query;
    int status;
    std::string body;  // with the token; without it every row is 401
    bool loopbackOnly = false;
  };
  const row rows[] = {
      {"GET", "/v1/fontes", "", 200, list},
      {"GET", "/v1/fontes", "nome=x&y", 200, list},
      {"get", "/v1/fontes", "", 404, unknown},
      {"PUT", "/v1/fontes", "", 404, unknown},
      {"GET", "/V1/fontes", "", 404, unknown},
      {"GET", "/v1/fontes/", "", 404, unknown},
      {"POST", "/v1/fontes/", "", 404, unknown},
      {"GET", "/v1/conectar", "", 404, unknown},
      {"POST", "/v1/conectar/", "", 404, unknown},
      {"GET", "/x", "", 404, unknown},
      {"DELETE", "/v1/fontes", "", 404, unknown},
      {"DELETE", "/v1/fontes/", "", 400, "{\"error\":\"Identificador inválido.\"}\n"},
      {"DELETE", "/v1/fontes/" + id, "", 200, removed},
      {"delete", "/v1/fontes/" + id, "", 404, unknown},
      {"GET", "/v1/%66ontes", "", 200, list, true},
      {"GET", "/%76%31%2Ffontes", "", 200, list, true},
      {"DELETE", "/v1/fontes/%62" + id.substr(1), "", 200, removed, true},
  };
  for (const auto& r : rows) {
    if (r.loopbackOnly && GetParam() != testing::transport::loopback) continue;
    const std::string name = std::string(r.method) + " " + r.path;
    testing::call c{.method = r.method, .path = r.path, .query = r.query};
    const auto refused = send(c);
    EXPECT_EQ(refused.status, 401) << name;
    EXPECT_EQ(refused.body, noToken) << name;

    c.token = token;
    const auto a = send(c);
    EXPECT_EQ(a.status, r.status) << name;
    EXPECT_EQ(a.body, r.body) << name;
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Both, RouteTable,
                         ::testing::Values(testing::transport::direct,
                                           testing::transport::loopback),
                         testing::transportName);

// A request that tryServeHTTP admitted but could not answer goes on as the
// continuation it returns, which holds the admission: the gate's tests and
// the bearer test's hash run once a request, the headers of admitted
// answers are written once (by the gate, into the writer the continuation
// goes on with), and pairing asks about the origin the gate admitted. Each
// request is spoiled after the gate's look, so that admitting it again, or
// reading its origin again, would show.
class PassedOn : public testing::serviceTest {};

TEST_F(PassedOn, ContinuationDoesNotAdmitAgain) {
  const std::string token = pairToken(testing::transport::direct);
  ASSERT_FALSE(token.empty());
  std::vector<std::string> asked;
  answerWith([&](const std::string& origin) {
    asked.push_back(origin);
    return true;
  });
  const std::string removal = "/v1/fontes/" + std::string(64, 'b');
  const std::string removed = "{\"removed\":true}\n";
  struct row {
    const char* name;
    const char* method;
    std::string path;
    const char* spoiled;  // the header replaced after the gate's look
    std::string value;    // its new value; "" leaves it out
    int refused;          // the spoiled request's answer when admitted afresh
    int status;           // its answer from the continuation
    std::string body;     // "" when not compared
  };
  const row rows[] = {
      {"removal, token dropped", "DELETE", removal, "Authorization", "", 401, 200, removed},
      {"removal, another token", "DELETE", removal, "Authorization",
       "Bearer " + std::string(64, 'c'), 401, 200, removed},
      {"removal, foreign host", "DELETE", removal, "Host", "localhost:47736", 403, 200, removed},
      // Nothing published yet: the list is encoded on the request's thread.
      {"list, token dropped", "GET", "/v1/fontes", "Authorization", "", 401, 200,
       "{\"fonts\":[],\"version\":\"1.0.1\"}\n"},
      {"pairing, foreign host", "POST", "/v1/conectar", "Host", "localhost:47736", 403, 200,
       ""},
      {"pairing, another origin", "POST", "/v1/conectar", "Origin", testing::secondOrigin, 200,
       200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http::request r =
        requestOf({.method = row.method, .path = row.path, .authorization = "Bearer " + token});
    http::responseWriter w;
    http::continuation rest = svc->tryServeHTTP(w, r, peerVerdict::unknown);
    ASSERT_TRUE(rest);
    EXPECT_FALSE(w.statusSet());
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), testing::firstOrigin)
        << "the gate writes the admitted answer's headers";

    std::erase_if(r.headers, [&](const auto& h) { return h.first == row.spoiled; });
    if (!row.value.empty()) r.headers.emplace_back(row.spoiled, row.value);
    http::responseWriter fresh;
    asked.clear();
    svc->ServeHTTP(fresh, r);
    EXPECT_EQ(fresh.status(), row.refused) << "admitted afresh";

    asked.clear();
    rest(w, r);
    EXPECT_EQ(w.status(), row.status);
    if (!row.body.empty()) {
      EXPECT_EQ(w.body(), row.body);
    }
    if (std::string_view(row.method) == "POST") {
      EXPECT_EQ(asked, std::vector<std::string>{testing::firstOrigin})
          << "pairing asks about the origin the gate admitted";
    }
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), testing::firstOrigin);
    EXPECT_EQ(w.header("Vary"), "Origin");
    EXPECT_EQ(w.header("Cache-Control"), "no-store");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace velunara
