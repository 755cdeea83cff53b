// The request gate: host, origin, preflight, client, marker, pairing,
// bearer test, then the font routes (pairing and the routes live in files
// of their own). Every outcome is an HTTP answer. admit() decides from the
// request and its client's verdict alone; what needs no waiting is answered
// on the network thread, and what does goes on as a continuation that
// holds the admission, so that no request is admitted (or its token
// hashed) twice.
#include <algorithm>
#include <array>
#include <stdexcept>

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
  if (!fonts) return std::unexpected(error::make("service: no catalog to serve"));
  auto keys = openBrowserKeys(std::move(dir));
  if (!keys) return std::unexpected(keys.error());
  // Not make_unique: the constructor is this function's alone.
  return std::unique_ptr<service>(
      new service(std::move(fonts), std::move(*keys), std::move(hooks)));
}

admission admit(const http::request& r, peerVerdict client) {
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
  if (refused(client)) {
    a.what = admission::outcome::misdirected;
    a.client = client;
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
      respondMisdirected(w, a.client);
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
  if (!a.to) {
    respond(w, 404, errorBody("Operação desconhecida."));
    return true;
  }

  switch (*a.to) {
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

http::continuation service::tryServeHTTP(http::responseWriter& w, const http::request& r,
                                         peerVerdict client) {
  admission a = admit(r, client);
  if (answerWithoutWaiting(w, a, r)) return {};
  // Only what the gate let through is left, past the bearer test where the
  // route has one: the admission goes on with it.
  switch (*a.to) {
    case route::pairing:
      return [this, origin = std::move(a.origin)](http::responseWriter& w, http::request& r) {
        pairing.pair(w, r, origin);
      };
    case route::list:
      return [this](http::responseWriter& w, http::request&) { routes.list(w); };
    case route::upload:
      return [this](http::responseWriter& w, http::request& r) { routes.upload(w, r); };
    case route::removal:
      return [this](http::responseWriter& w, http::request& r) {
        routes.remove(w, removalID(r));
      };
  }
  // Not reached: every route is named above, and a route added later is
  // answered by the server's own failure (the connection ends unanswered)
  // rather than by an empty answer.
  throw std::logic_error("a route without a handler");
}

void service::ServeHTTP(http::responseWriter& w, http::request& r, peerVerdict client) {
  if (http::continuation rest = tryServeHTTP(w, r, client)) rest(w, r);
}

}  // namespace velunara
