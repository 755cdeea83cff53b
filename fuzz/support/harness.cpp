/*
 * Recomputes from a request alone which answer the service must give, and aborts the run when the
 * real one differs. checkAnswer works in stages: admission by host and origin, preflight, marker,
 * pairing, bearer token, then the single routes; a stage that settles the answer ends the check,
 * so their order is part of the rules. serviceHarness supplies what the request does not tell,
 * namely the paired tokens and the user's choice, and a teeReader supplies the body bytes. Between
 * inputs tidy() restores the tokens and the catalog size that the next check relies on.
 */
#include "support/harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/catalog/inspect.h"
#include "core/catalog/records.h"
#include "core/service/browser_keys.h"
#include "core/text/hex.h"
#include "core/text/json.h"
#include "platform/platform.h"
#include "support/view_reader.h"

namespace velunara::fuzzing {

void violated(std::string_view rule, std::string_view detail) {
  // A string_view need not end in a zero byte, so the length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "\nRULE BROKEN: %.*s\n", static_cast<int>(rule.size()), rule.data());
  // The detail can quote a whole request, so at most 2000 bytes of it are printed.
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::min<std::size_t>(detail.size(), 2000)),
                 detail.data());
  }
  std::abort();
}

// The flags are set once and stay set, and seen_ only grows, so each request needs a teeReader of
// its own.
std::expected<std::size_t, error> teeReader::read(std::span<std::uint8_t> out) {
  auto n = inner_->read(out);
  if (!n) {
    // Returns before the append below: a failed read has no count, and *n may not be used.
    failed_ = true;
    return n;
  }
  // A count of 0 for an empty buffer says nothing about the end of the stream, so only a non-empty
  // one sets ended_.
  if (*n == 0 && !out.empty()) ended_ = true;
  seen_.append(reinterpret_cast<const char*>(out.data()), *n);
  return n;
}

// The text goes in unescaped, so it must hold no quote, backslash or control character.
std::string errorAnswer(std::string_view text) {
  return "{\"error\":\"" + std::string(text) + "\"}\n";
}

namespace {

std::string answerHeader(const http::responseWriter& w, std::string_view name) {
  return w.header(name).value_or("");
}

// A JSON answer: the dialect's content type, an object, one line feed.
json::node jsonAnswer(const http::request& r, const http::responseWriter& w) {
  const std::string why = describe(r, w);
  require(answerHeader(w, "Content-Type") == "application/json; charset=utf-8",
          "a JSON answer has the JSON content type", why);
  const std::string& b = w.body();
  // The size test comes first because b[b.size() - 2] needs two bytes. "{}\n" passes; "{}\n\n"
  // fails.
  require(b.size() >= 2 && b.back() == '\n' && b[b.size() - 2] != '\n',
          "a JSON answer ends with exactly one line feed", why);
  auto parsed = json::parse(std::string_view(b).substr(0, b.size() - 1));
  require(parsed.has_value(), "a JSON answer reads back", why);
  require(parsed->type == json::node::kind::object, "a JSON answer is an object", why);
  return std::move(*parsed);
}

// Compares the body byte for byte, so member order, spacing and the closing line feed count as
// well as the sentence. The status goes first, to name the plainest difference in the report.
void expectError(const http::request& r, const http::responseWriter& w, int status,
                 std::string_view text) {
  const std::string why = describe(r, w);
  require(w.status() == status, "the answer's status", std::to_string(status) + " wanted\n" + why);
  jsonAnswer(r, w);
  require(w.body() == errorAnswer(text), "the error answer's sentence", why);
}

// Gives the first member of that name, or null. The pointer leads into `o`, so callers keep the
// parsed node in a variable while they use it.
const json::node* member(const json::node& o, std::string_view name) {
  for (const auto& m : o.members) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

}  // namespace

std::string describe(const http::request& r, const http::responseWriter& w) {
  std::string s = r.method + " " + r.path + " ?" + r.rawQuery + "\n";
  for (const auto& [k, v] : r.headers) s += "  > " + k + ": " + v + "\n";
  s += "  < " + std::to_string(w.status()) + (w.statusSet() ? "" : " (not set)") + "\n";
  for (const auto& [k, v] : w.headers()) s += "  < " + k + ": " + v + "\n";
  // Cuts the body to 300 bytes, enough to recognise an answer without flooding the report.
  s += "  < " + w.body().substr(0, 300);
  return s;
}

// ctx must describe the moment of the request: a token replaced or a choice changed since then
// would make a right answer look wrong. The caller therefore takes the context after setting
// approves and before calling ServeHTTP.
void checkAnswer(const http::request& r, const http::responseWriter& w, const answerContext& ctx) {
  const std::string why = describe(r, w);
  // A cancelled pairing leaves the writer untouched; everything else answers.
  const bool cancelled = ctx.concurrent && r.cancelled();
  // Without ctx.concurrent a missing status is a violation even for a cancelled request.
  if (!w.statusSet() && cancelled) return;
  require(w.statusSet(), "every answer has a status", why);
  require(w.status() >= 200 && w.status() <= 599, "the status is a final one", why);
  for (const char* never : {"Access-Control-Allow-Credentials", "Access-Control-Max-Age",
                            "Access-Control-Expose-Headers"}) {
    require(!w.header(never), "no other CORS header is ever sent", why);
  }

  const std::string origin = r.header("Origin");
  const bool admitted =
      r.host() == serviceHost &&
      std::find(std::begin(allowedOrigins), std::end(allowedOrigins), origin) !=
          std::end(allowedOrigins);
  // Refusals are plain text, so expectError, which wants JSON, does not fit here.
  if (!admitted) {
    require(w.status() == 403, "a foreign host or origin is refused with 403", why);
    require(answerHeader(w, "Content-Type") == "text/plain; charset=utf-8",
            "the refusal is plain text", why);
    require(answerHeader(w, "X-Content-Type-Options") == "nosniff", "the refusal has nosniff",
            why);
    require(w.body() == "Origem não autorizada.\n", "the refusal's sentence", why);
    for (const char* none : {"Access-Control-Allow-Origin", "Vary", "Cache-Control",
                             "Access-Control-Allow-Methods"}) {
      require(!w.header(none), "a refusal carries no CORS header", why);
    }
    return;
  }

  // These four headers are due on every admitted answer, errors and preflights included, and so
  // are checked before any branch on method or path.
  require(answerHeader(w, "Access-Control-Allow-Origin") == origin,
          "an admitted answer names its origin", why);
  require(answerHeader(w, "Vary") == "Origin", "an admitted answer varies by Origin", why);
  require(answerHeader(w, "Cache-Control") == "no-store", "an admitted answer is not stored",
          why);
  require(answerHeader(w, "X-Content-Type-Options") == "nosniff",
          "an admitted answer has nosniff", why);

  // Comes before the marker test because a browser's preflight only names the custom headers it
  // intends to send; it does not carry them.
  if (r.method == "OPTIONS") {
    require(w.status() == 204, "a preflight answers 204", why);
    require(w.body().empty(), "a preflight has no body", why);
    require(answerHeader(w, "Access-Control-Allow-Methods") == "GET, POST, DELETE, OPTIONS" &&
                answerHeader(w, "Access-Control-Allow-Headers") ==
                    "Authorization, Content-Type, X-Letravento" &&
                answerHeader(w, "Access-Control-Allow-Private-Network") == "true",
            "a preflight has the preflight headers", why);
    return;
  }
  require(!w.header("Access-Control-Allow-Methods"), "only a preflight lists methods", why);

  if (r.header("X-Letravento") != "1") {
    expectError(r, w, 400, "Pedido inválido.");
    return;
  }

  // Comes before the bearer test, since a page that asks to be paired has no token yet.
  if (r.path == "/v1/conectar" && r.method == "POST") {
    const auto body = jsonAnswer(r, w);
    // Only with other requests running can the pairing slot be held; on one thread a 409 falls
    // through to the checks below and fails there.
    if (w.status() == 409 && ctx.concurrent) return;
    if (w.status() == 500) violated("pairing failed on a healthy disk", why);
    if (!ctx.approves) {
      expectError(r, w, 403, "Conexão recusada no Windows.");
      return;
    }
    if (w.status() == 410) {
      // Only when the page left (or its time ran out) while the user
      // decided; then no token.
      require(r.cancelled(), "a pairing expires only when its request was cancelled", why);
      expectError(r, w, 410, pairingExpiredText);
      return;
    }
    require(w.status() == 200, "an approved pairing answers 200", why);
    const json::node* token = member(body, "token");
    const json::node* version = member(body, "version");
    // Exactly two members: anything more in this answer would be a change of the interface.
    require(body.members.size() == 2 && token && validToken(token->text) && version &&
                version->text == interfaceVersion,
            "the pairing answer holds a token and the version", why);
    return;
  }

  const std::string auth = r.header("Authorization");
  // knownGood is the exact header for this origin and must pass. mentionsKnown is weaker: the
  // header contains a paired token somewhere, perhaps one of the other origin or after two spaces.
  // For such a header the checker accepts either outcome, a 401 or a pass.
  bool knownGood = false, mentionsKnown = false;
  for (const auto& [o, t] : ctx.tokens) {
    if (auth.find(t) != std::string::npos) mentionsKnown = true;
    if (o == origin && auth == "Bearer " + t) knownGood = true;
  }
  // Together with the test after the 401 branch this binds both directions: a good token may not
  // be refused, and a header without any known token may not get through.
  if (knownGood) require(w.status() != 401, "a paired token passes the bearer test", why);
  if (w.status() == 401) {
    expectError(r, w, 401, "Conecte este navegador ao Windows.");
    return;
  }
  // Tokens are random: an input cannot hold one it was not given.
  require(knownGood || mentionsKnown, "only a paired token passes the bearer test", why);

  if (r.path == "/v1/fontes" && r.method == "GET") {
    require(w.status() == 200, "the list answers 200", why);
    const auto body = jsonAnswer(r, w);
    const json::node* fonts = member(body, "fonts");
    const json::node* version = member(body, "version");
    require(fonts && fonts->type == json::node::kind::array && version &&
                version->text == interfaceVersion,
            "the list answer holds fonts and the version", why);
    for (const auto& f : fonts->elements) {
      // Reads each element back into a record, so a missing or mistyped field shows up here as
      // well as a bad identifier.
      auto v = testing::viewFromJSON(f);
      require(v && validID(v->ID) && (v->Ext == ".ttf" || v->Ext == ".otf"),
              "every listed font is a record with an identifier and an extension", why);
    }
    return;
  }

  if (r.path == "/v1/fontes" && r.method == "POST") {
    // The order of the refusals matters: a request with both a wrong type and an excessive length
    // must get 415, not 413.
    if (r.header("Content-Type") != "application/octet-stream") {
      expectError(r, w, 415, "Escolha uma fonte TTF ou OTF.");
      return;
    }
    // Looks at the declared length only. A chunked request declares none and goes on; a length
    // equal to sizeLimit is still allowed.
    if (r.contentLength && *r.contentLength > sizeLimit) {
      expectError(r, w, 413, "A fonte excede 128 MB.");
      return;
    }
    const auto body = jsonAnswer(r, w);
    // Whether the handler saw the whole body: only then can the answer be
    // compared with the bytes.
    const bool whole = ctx.body && ctx.body->ended() && !ctx.body->failed();
    // A 409 is also accepted when the body was not read to its end, as there are then no complete
    // bytes to judge it by.
    if (w.status() == 409 && (ctx.concurrent || !whole)) return;
    // Keeps a local copy because `bytes` below is only a view and needs the string to live until
    // the end of the branch.
    std::string seen = whole ? ctx.body->seen() : std::string();
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(seen.data()), seen.size());
    if (w.status() == 422) {
      expectError(r, w, 422, notAFontError().text());
      if (whole) {
        // Runs the same inspection on the same bytes: had it succeeded, the service would have
        // turned away a valid font.
        require(!inspect(bytesAt(bytes), static_cast<std::int64_t>(bytes.size())),
                "an upload refused as not a font is not a font", why);
      }
      return;
    }
    require(w.status() == 200, "an upload answers 200, 409, 413, 415 or 422", why);
    auto v = testing::viewFromJSON(body);
    require(v && validID(v->ID) && v->Active, "the upload answer is an active record", why);
    // A 200 whose body was not seen to its end is checked for shape only; a digest of part of the
    // bytes would prove nothing.
    if (whole) {
      platform::sha256 h;
      h.update(bytes);
      require(v->ID == hexLower(h.finish()), "the identifier is the SHA-256 of the body", why);
      auto found = inspect(bytesAt(bytes), static_cast<std::int64_t>(bytes.size()));
      require(found && found->ext == v->Ext, "an accepted upload is a font of its extension",
              why);
    }
    return;
  }

  if (r.method == "DELETE" && r.path.starts_with("/v1/fontes/")) {
    // "/v1/fontes/" has 11 characters, and starts_with has shown they are there, so substr cannot
    // throw; with nothing after the slash the identifier is empty.
    if (!validID(std::string_view(r.path).substr(11))) {
      expectError(r, w, 400, "Identificador inválido.");
      return;
    }
    // A well-formed identifier must give 200 whether or not the catalog holds such a font: the
    // checker does not look it up.
    require(w.status() == 200, "a removal answers 200", why);
    require(w.body() == "{\"removed\":true}\n", "the removal answer", why);
    jsonAnswer(r, w);
    return;
  }

  // Reached by everything left over, including a known path with another method, such as PUT on
  // /v1/fontes. The bearer rules have been applied by then, so without a token the answer is 401,
  // not 404.
  expectError(r, w, 404, "Operação desconhecida.");
}

// The order is fixed: the service needs the open catalog, and tidy() needs the service to pair the
// first tokens. The approve callback holds `this` and reads approves at each prompt, so a target
// can change the user's choice between requests.
serviceHarness::serviceHarness() {
  auto c = openCatalog(catalogDir(), os);
  if (!c) violated("the catalog opens", c.error().text());
  fonts = std::move(*c);
  auto s = openService(fonts, tmp.path(),
                       {.approve = [this](const std::string&) { return approves.load(); }});
  if (!s) violated("the service opens", s.error().text());
  svc = std::move(*s);
  tidy();
}

// Closes the catalog before any member is destroyed. Members then go in reverse order of
// declaration, svc before fonts and tmp last.
serviceHarness::~serviceHarness() {
  if (fonts) fonts->close();
}

// Copies the tokens under the lock, so the result stays valid when tidy() swaps the list. body and
// concurrent keep their defaults, and the caller fills them in.
answerContext serviceHarness::context() const {
  answerContext ctx;
  {
    std::lock_guard lock(mu_);
    ctx.tokens = tokens_;
  }
  ctx.approves = approves.load();
  return ctx;
}

// Pairs as a page would, through ServeHTTP, with approval switched on for the length of the call
// and then put back. The token is cut out by position: the 64 characters after the prefix, which
// requires it to be the first member.
std::string serviceHarness::pair(const std::string& origin) {
  http::request r;
  r.method = "POST";
  r.path = r.target = "/v1/conectar";
  r.headers = {{"Host", std::string(serviceHost)}, {"Origin", origin}, {"X-Letravento", "1"}};
  const bool before = approves.exchange(true);
  http::responseWriter w;
  svc->ServeHTTP(w, r);
  approves = before;
  const std::string prefix = "{\"token\":\"";
  if (w.status() != 200 || !w.body().starts_with(prefix)) violated("pairing", w.body());
  return w.body().substr(prefix.size(), 64);
}

// Call it with no request under way, since a temporary file still in use would count as left
// behind.
void serviceHarness::tidy() {
  std::vector<std::pair<std::string, std::string>> next;
  for (const auto o : allowedOrigins) {
    const std::string origin(o);
    std::string token;
    {
      // The lock covers only the lookup, not the call to pair() below, so context() on another
      // thread does not wait for a whole request.
      std::lock_guard lock(mu_);
      for (const auto& [to, tt] : tokens_) {
        if (to == origin) token = tt;
      }
    }
    // Asks the service itself whether the token still holds, and pairs anew only if not.
    if (token.empty() || !svc->allowed(origin, "Bearer " + token)) token = pair(origin);
    next.emplace_back(origin, token);
  }
  {
    // The new list is swapped in whole, so context() sees either the old tokens or the new ones,
    // never a mixture.
    std::lock_guard lock(mu_);
    tokens_ = std::move(next);
  }

  auto listed = fonts->list();
  // Up to 16 fonts are left in place, so that later inputs meet a catalog with content; from 17
  // on, all listed ones are deactivated, not just the excess.
  if (listed.size() > 16) {
    for (const auto& v : listed) {
      if (error err = fonts->deactivate(v.ID)) violated("deactivation", err.text());
    }
  }

  for (const std::string& dir : {tmp.path(), catalogDir()}) {
    // A listing that failed would find no temporary file.
    const platform::dirListing listed = platform::listDir(dir);
    require(!listed.err, "the directories can be listed", dir + ": " + listed.err.text());
    for (const auto& e : listed.entries) {
      require(!e.name.starts_with(".font-") && !e.name.starts_with(".write-"),
              "no temporary file outlives its request", dir + "/" + e.name);
    }
  }
}

}  // namespace velunara::fuzzing
