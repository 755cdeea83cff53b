// The request gate: host, origin, preflight, marker, pairing, bearer test,
// then the font routes (pairing and the routes live in files of their
// own). Every outcome is an HTTP answer. admit() decides from the request
// alone; what needs no waiting is answered by one function for both
// handlers, so the network thread's answers are ServeHTTP's. What the
// network thread admits but cannot answer reaches ServeHTTP with its
// admission, so that no request is admitted (or its token hashed) twice.
#include <algorithm>
#include <any>
#include <array>

#include "core/service/service.h"

namespace velunara {

namespace {

constexpr std::string_view markerHeader = "X-Letravento";
// The request headers a preflight allows: the token, the body's type and the
// marker, spelled from markerHeader.
constexpr std::string_view otherAllowedHeaders = "Authorization, Content-Type, ";
constexpr std::array<char, otherAllowedHeaders.size() + markerHeader.size()> allowedHeaders = [] {
  std::array<char, otherAllowedHeaders.size() + markerHeader.size()> out{};
  std::ranges::copy(otherAllowedHeaders, out.begin());
  std::ranges::copy(markerHeader, out.begin() + otherAllowedHeaders.size());
  return out;
}();
constexpr std::string_view pairingPath = "/v1/conectar";
constexpr std::string_view fontsPath = "/v1/fontes";
constexpr std::string_view removalPrefix = "/v1/fontes/";

bool originAllowed(std::string_view origin) {
  return !origin.empty() &&
         std::find(std::begin(allowedOrigins), std::end(allowedOrigins), origin) !=
             std::end(allowedOrigins);
}

// A removal's path after "/v1/fontes/": the font's identifier, possibly
// empty. A view of the request's path.
std::string_view removalID(const http::request& r) {
  return std::string_view(r.path).substr(removalPrefix.size());
}

// What tryServeHTTP passes on with a request it admitted but could not
// answer without waiting: where the request goes, and the origin its
// answer names. The bearer test has passed, for a route that has one. Only
// this file makes one, so a request carries one only when tryServeHTTP
// passed it on.
struct passedOn {
  route to = route::unknown;
  std::string origin;
};

// The headers every admitted answer carries.
void setAdmittedHeaders(http::responseWriter& w, const std::string& origin) {
  w.setHeader("Access-Control-Allow-Origin", origin);
  w.setHeader("Vary", "Origin");
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace

service::service(std::shared_ptr<catalog> fonts, std::unique_ptr<browserKeys> keys,
                 serviceHooks hooks)
    : keys(std::move(keys)),
      pairing(*this->keys, std::move(hooks.approve), std::move(hooks.sessionActive)),
      routes(std::move(fonts), std::move(hooks.verify)) {}

std::expected<std::unique_ptr<service>, error> openService(std::shared_ptr<catalog> fonts,
                                                           std::string dir, serviceHooks hooks) {
  auto keys = openBrowserKeys(std::move(dir));
  if (!keys) return std::unexpected(keys.error());
  return std::make_unique<service>(std::move(fonts), std::move(*keys), std::move(hooks));
}

admission admit(const http::request& r) {
  admission a;
  a.origin = r.header("Origin");

  // Only pages of the web application, reaching us by the loopback address
  // itself: a name such as localhost could be rebound by a hostile page.
  if (r.host() != serviceHost || !originAllowed(a.origin)) {
    a.what = admission::outcome::foreignOrigin;
    return a;
  }
  // Before the marker test: a browser's preflight never carries it.
  if (r.method == "OPTIONS") {
    a.what = admission::outcome::preflight;
    return a;
  }
  // Before the marker and bearer tests: whatever such a client sends, it is
  // told whose connector this is, and pairing never puts a question to
  // this user on its behalf. After the preflight, or the page could not
  // read the answer.
  if (http::refused(r.peer)) {
    a.what = admission::outcome::misdirected;
    a.peer = r.peer;
    return a;
  }
  // A custom header forces a preflight, so a plain cross-site form post
  // never reaches the routes below.
  if (r.header(markerHeader) != "1") {
    a.what = admission::outcome::unmarked;
    return a;
  }

  a.what = admission::outcome::routed;
  // Compared byte for byte: no case folding, and a trailing slash makes a
  // different path. The query plays no part.
  if (r.path == pairingPath && r.method == "POST") {
    a.to = route::pairing;
  } else if (r.path == fontsPath && r.method == "GET") {
    a.to = route::list;
  } else if (r.path == fontsPath && r.method == "POST") {
    a.to = route::upload;
  } else if (r.method == "DELETE" && r.path.starts_with(removalPrefix)) {
    a.to = route::removal;
    a.id = removalID(r);
  } else {
    a.to = route::unknown;
  }
  return a;
}

bool service::answerWithoutWaiting(http::responseWriter& w, const admission& a,
                                   const http::request& r) const {
  if (a.what == admission::outcome::foreignOrigin) {
    // None of the CORS headers: the browser keeps the page from reading it.
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.writeHeader(403);
    w.write("Origem não autorizada.\n");
    return true;
  }

  setAdmittedHeaders(w, a.origin);

  switch (a.what) {
    case admission::outcome::preflight:
      w.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      w.setHeader("Access-Control-Allow-Headers",
                  std::string_view(allowedHeaders.data(), allowedHeaders.size()));
      w.setHeader("Access-Control-Allow-Private-Network", "true");
      w.writeHeader(204);
      return true;
    case admission::outcome::misdirected:
      respondMisdirected(w, a.peer);
      return true;
    case admission::outcome::unmarked:
      respond(w, 400, errorBody("Pedido inválido."));
      return true;
    case admission::outcome::foreignOrigin:
    case admission::outcome::routed:
      break;
  }

  // Pairing is how a page gets its token, so it cannot ask for one; and it
  // asks the user.
  if (a.to == route::pairing) return false;

  // Before the route is looked at: without a valid token an unknown route
  // is 401 too.
  if (!allowed(a.origin, r.header("Authorization"))) {
    respond(w, 401, errorBody("Conecte este navegador ao Windows."));
    return true;
  }

  switch (a.to) {
    case route::unknown:
      respond(w, 404, errorBody("Operação desconhecida."));
      return true;
    case route::list:
      if (auto answer = routes.currentList()) {
        respondShared(w, std::move(answer));
        return true;
      }
      return false;  // encoding it reads the catalog, which waits for a change
    case route::pairing:
    case route::upload:   // holds the upload gate and writes the disk
    case route::removal:  // waits for the catalog's lock and writes the disk
      return false;
  }
  return false;  // a route added later waits until it is named above
}

void service::ServeHTTP(http::responseWriter& w, const http::request& r) {
  route to = route::unknown;
  if (const auto* passed = std::any_cast<passedOn>(&r.decision)) {
    // Admitted on the network thread, bearer test and all: only the headers
    // every admitted answer carries are written again, into this writer.
    setAdmittedHeaders(w, passed->origin);
    to = passed->to;
  } else {
    const admission a = admit(r);
    if (answerWithoutWaiting(w, a, r)) return;
    to = a.to;
  }
  switch (to) {
    case route::pairing:
      pairing.pair(w, r);
      return;
    case route::list:
      routes.list(w);
      return;
    case route::upload:
      routes.upload(w, r);
      return;
    case route::removal:
      routes.remove(w, removalID(r));
      return;
    case route::unknown:  // answered without waiting
      return;
  }
}

http::quickOutcome service::tryServeHTTP(http::responseWriter& w,
                                         const http::request& r) const {
  admission a = admit(r);
  if (answerWithoutWaiting(w, a, r)) return {.answered = true};
  // Only what the gate let through is left, past the bearer test where the
  // route has one.
  return {.decision = passedOn{a.to, std::move(a.origin)}};
}

}  // namespace velunara
