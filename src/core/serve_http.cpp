// The request gate: host, origin, preflight, marker, pairing, bearer test,
// then the font routes. Every outcome is an HTTP answer.
#include <algorithm>

#include "core/json.h"
#include "core/service.h"

namespace velunara {

namespace {

constexpr std::string_view markerHeader = "X-Letravento";
constexpr std::string_view pairingPath = "/v1/conectar";
constexpr std::string_view fontsPath = "/v1/fontes";
constexpr std::string_view removalPrefix = "/v1/fontes/";

bool originAllowed(std::string_view origin) {
  return !origin.empty() &&
         std::find(std::begin(allowedOrigins), std::end(allowedOrigins), origin) !=
             std::end(allowedOrigins);
}

}  // namespace

std::string errorBody(std::string_view text) {
  std::string out;
  json::writer(out).beginObject().key("error").string(text).endObject();
  return out;
}

void respond(http::responseWriter& w, int status, std::string_view body) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(body);
  w.write("\n");
}

void service::ServeHTTP(http::responseWriter& w, http::request& r) {
  (void)route(w, r, true);
}

bool service::tryServeHTTP(http::responseWriter& w, http::request& r) {
  return route(w, r, false);
}

bool service::route(http::responseWriter& w, http::request& r, bool mayWait) {
  const std::string origin = r.header("Origin");

  // Only pages of the web application, reaching us by the loopback address
  // itself: a name such as localhost could be rebound by a hostile page.
  if (r.host() != serviceHost || !originAllowed(origin)) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.writeHeader(403);
    w.write("Origem não autorizada.\n");
    return true;
  }

  w.setHeader("Access-Control-Allow-Origin", origin);
  w.setHeader("Vary", "Origin");
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");

  if (r.method == "OPTIONS") {
    w.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    w.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Letravento");
    w.setHeader("Access-Control-Allow-Private-Network", "true");
    w.writeHeader(204);
    return true;
  }

  // A custom header forces a preflight, so a plain cross-site form post
  // never reaches the routes below.
  if (r.header(markerHeader) != "1") {
    respond(w, 400, errorBody("Pedido inválido."));
    return true;
  }

  // Pairing is how a page gets its token, so it cannot ask for one.
  if (r.path == pairingPath && r.method == "POST") {
    if (!mayWait) return false;  // it asks the user
    pair(w, r);
    return true;
  }

  const auto admitted = checkBearer(origin, r.header("Authorization"), mayWait);
  if (!admitted) return false;  // the keys are being changed
  if (!*admitted) {
    respond(w, 401, errorBody("Conecte este navegador ao Windows."));
    return true;
  }

  // Compared byte for byte: no case folding, and a trailing slash makes a
  // different path. The query plays no part.
  if (r.path == fontsPath && r.method == "GET") {
    return listFonts(w, mayWait);
  }
  if (r.path == fontsPath && r.method == "POST") {
    if (!mayWait) return false;
    uploadFont(w, r);
    return true;
  }
  if (r.method == "DELETE" && r.path.starts_with(removalPrefix)) {
    if (!mayWait) return false;
    removeFont(w, std::string_view(r.path).substr(removalPrefix.size()));
    return true;
  }

  respond(w, 404, errorBody("Operação desconhecida."));
  return true;
}

}  // namespace velunara
