// The connector's HTTP service: the request gate in front of browser
// pairing and the font routes, over one catalog.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/app_layout.h"
#include "core/http/message.h"
#include "core/service/answers.h"
#include "core/service/browser_keys.h"
#include "core/service/clients.h"
#include "core/service/font_routes.h"
#include "core/service/pairing.h"

namespace velunara {

class catalog;

// The web application's two origins; nothing else may use the interface.
inline constexpr std::string_view allowedOrigins[] = {
    "https://velunara.com.br",
    "https://www.velunara.com.br",
};

// What the service asks of the program around it, given whole at its
// construction and never changed afterwards.
struct serviceHooks {
  // Asks the user whether to pair the browser of an origin; may block for
  // as long as the user takes. Unset, every pairing is refused.
  approvalFunction approve;
  // The visibility probe; unset, the upload answer says nothing of it.
  verifyFunction verify;
  // Whether the connector's logon session is the one in use at the
  // console or a remote desktop; unset, it counts as in use. A question
  // asked in a session nobody is using would wait for nobody and block
  // every other pairing meanwhile.
  std::function<bool()> sessionActive;
};

// Where the request gate sends a request it lets through. Any other
// method and path is no route at all: 404 once the bearer test passed.
enum class route {
  pairing,  // POST /v1/conectar: needs no token
  list,     // GET /v1/fontes
  upload,   // POST /v1/fontes
  removal,  // DELETE /v1/fontes/<id>
};

// The request gate's decision, made from the request alone.
struct admission {
  enum class outcome {
    foreignOrigin,  // host or origin test failed: 403, plain text, no CORS headers
    unmarked,       // the marker header is absent or not "1": 400
    preflight,      // OPTIONS on any path: 204 with the preflight headers
    misdirected,    // the client is another user's or another session's: 421
    routed,         // on to `to`
  };
  outcome what = outcome::foreignOrigin;
  // When routed: the route, or none for an unknown method and path.
  std::optional<route> to;
  // The Origin value; it passed the origin test unless `what` says otherwise.
  std::string origin;
  // For a removal, the path after "/v1/fontes/" (possibly empty): a view of
  // the request's path, valid while the request lives.
  std::string_view id;
  // Whose the client is, when `what` is misdirected.
  peerVerdict client = peerVerdict::unknown;
};

// The host, origin, preflight, client and marker tests, then the route by
// exact method and path. Looks at nothing but `r` and the verdict on its
// connection's `client`.
admission admit(const http::request& r, peerVerdict client);

// The request gate, which owns admission (admit, the bearer test and every
// answer that needs no waiting), in front of pairing and the font routes.
// Made by openService alone, which refuses to make one without a catalog,
// and kept at one address for its whole life: its parts hold locks and
// gates, and request threads hold on to it.
class service {
 public:
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // The gate, as the HTTP server's quick handler, for a request whose
  // connection's client has the verdict `client`: the request is admitted
  // once, here. What needs no waiting is answered into `w` at once (the
  // gate's refusals, preflights, the bearer test's refusal, unknown routes
  // and the list answer published for the catalog as it is now), and the
  // continuation is empty. Anything else comes back as the continuation
  // that takes the admitted request to its route, into the same writer,
  // where the headers of every admitted answer are already set; it refers
  // to this service, which must outlive it.
  http::continuation tryServeHTTP(http::responseWriter& w, const http::request& r,
                                  peerVerdict client);
  // The whole answer on the calling thread: tryServeHTTP, then what it
  // left.
  void ServeHTTP(http::responseWriter& w, http::request& r,
                 peerVerdict client = peerVerdict::unknown);

  // The bearer test: whether `authorization` carries a token paired with
  // `origin`. Reads the published keys; never waits for a pairing.
  bool allowed(std::string_view origin, std::string_view authorization) const {
    return keys->allowed(origin, authorization);
  }

  // The pairing route, past the gate, for the admitted `origin`: see
  // browserPairing::pair.
  void pair(http::responseWriter& w, const http::request& r, const std::string& origin) {
    pairing.pair(w, r, origin);
  }

 private:
  // What needs no waiting, from the admission, the published keys and the
  // published list alone. False for what must wait on the user, the disk or
  // the catalog's lock. On the way it sets the headers every admitted
  // answer carries.
  bool answerWithoutWaiting(http::responseWriter& w, const admission& a,
                            const http::request& r) const;

  friend std::expected<std::unique_ptr<service>, error> openService(
      std::shared_ptr<catalog> fonts, std::string dir, serviceHooks hooks);
  // The service over `fonts` and the paired browsers' `keys`, neither null.
  // No service lacks a catalog, even one that could answer without it
  // for now: its own pairing may later let a request through to a route.
  service(std::shared_ptr<catalog> fonts, std::unique_ptr<browserKeys> keys,
          serviceHooks hooks);

  // Set at construction and never changed. The keys are the gate's for the
  // bearer test and pairing's to issue into; declared first, so that they
  // outlive the pairing that refers to them.
  std::unique_ptr<browserKeys> keys;  // never null
  browserPairing pairing;
  fontRoutes routes;
};

// The service over `fonts`, with the browser keys stored in `dir` and
// `hooks`. A missing key file means no keys, and so does one holding null;
// any other read or decoding error is returned unchanged. Without a catalog
// (`fonts` null) there is no service: an error, and nothing read.
std::expected<std::unique_ptr<service>, error> openService(std::shared_ptr<catalog> fonts,
                                                           std::string dir, serviceHooks hooks);

}  // namespace velunara
