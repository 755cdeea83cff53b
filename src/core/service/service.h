// The connector's HTTP service: the request gate, browser pairing and the
// font routes, over one catalog.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_layout.h"
#include "core/catalog/records.h"
#include "base/error.h"
#include "core/http/message.h"
#include "core/service/browser_keys.h"
#include "core/service/one_slot_gate.h"
#include "core/service/published.h"

namespace velunara {

class catalog;

// The web application's two origins; nothing else may use the interface.
inline constexpr std::string_view allowedOrigins[] = {
    "https://velunara.com.br",
    "https://www.velunara.com.br",
};
// The interface version sent to the web application.
inline constexpr std::string_view interfaceVersion = "1.0.1";

// The answer to a pairing that the user approved after the page's request
// had timed out: the page asks again.
inline constexpr std::string_view pairingExpiredText =
    "O pedido de conexão expirou antes da sua resposta no Windows. "
    "Clique em Conectar ao Windows para tentar de novo.";
// The answers to a client that is not the connector's own user in its own
// logon session (421): the connector on the port belongs to someone else,
// and says whose turn it is to act.
inline constexpr std::string_view otherSessionText =
    "O conector em execução neste computador pertence à sua conta em outra sessão do "
    "Windows. Para usar o desta sessão, saia da sua conta na outra sessão e depois execute "
    "o Velunaria-Conector.exe novamente.";
inline constexpr std::string_view otherAccountText =
    "O conector em execução neste computador pertence a outra conta do Windows ou a um "
    "programa do sistema. Para usar o seu, essa conta precisa sair do Windows; depois "
    "execute o Velunaria-Conector.exe novamente.";

// The 421 answer to a client whose requests this connector must not serve:
// the sentence for `peer`, and the connection closed after it, unread body
// and all.
void respondMisdirected(http::responseWriter& w, http::peerVerdict peer);

// Writes `body`, one value encoded in the JSON dialect, as the answer with
// `status`, followed by a line feed.
void respond(http::responseWriter& w, int status, std::string_view body);
// Writes `body`, one value encoded in the JSON dialect with its line feed,
// as the answer with status 200, shared rather than copied: for an answer
// that many requests send.
void respondShared(http::responseWriter& w, std::shared_ptr<const std::string> body);
// The error answer's body, encoded: {"error": text}.
std::string errorBody(std::string_view text);

using approvalFunction = std::function<bool(const std::string& origin)>;

// What the service asks of the program around it, given whole at its
// construction and never changed afterwards.
struct serviceHooks {
  // Asks the user whether to pair the browser of an origin; may block for
  // as long as the user takes. Unset, every pairing is refused.
  approvalFunction approve;
  // The visibility probe; unset, the upload answer says nothing of it.
  std::function<std::optional<bool>(const font&)> verify;
  // Whether the connector's logon session is the one in use at the
  // console or a remote desktop; unset, it counts as in use. A question
  // asked in a session nobody is using would wait for nobody and block
  // every other pairing meanwhile.
  std::function<bool()> sessionActive;
};

// Where the request gate sends a request it lets through.
enum class route {
  pairing,  // POST /v1/conectar: needs no token
  list,     // GET /v1/fontes
  upload,   // POST /v1/fontes
  removal,  // DELETE /v1/fontes/<id>
  unknown,  // anything else: 404 once the bearer test passed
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
  route to = route::unknown;
  // The Origin value; it passed the origin test unless `what` says otherwise.
  std::string origin;
  // For a removal, the path after "/v1/fontes/" (possibly empty): a view of
  // the request's path, valid while the request lives.
  std::string_view id;
  // Whose the client is, when `what` is misdirected.
  http::peerVerdict peer = http::peerVerdict::unknown;
};

// The host, origin, preflight, client and marker tests, then the route by
// exact method and path. Looks at nothing but `r`.
admission admit(const http::request& r);

// Made by openService and kept at one address for its whole life: it holds
// a lock and the gates, and request threads hold on to it.
class service {
 public:
  // The service over `fonts` with the paired browsers' `keys` (not null)
  // and `hooks`. `fonts` may be null only where no request can pass the
  // bearer test (no keys): the gate's answers need no catalog.
  service(std::shared_ptr<catalog> fonts, std::unique_ptr<browserKeys> keys,
          serviceHooks hooks);
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // The only request handler: the gate, then pairing or a font route. A
  // request that tryServeHTTP passed on carries its admission and goes
  // straight to its route: it is not admitted again.
  void ServeHTTP(http::responseWriter& w, const http::request& r);
  // The same answer as ServeHTTP, given only when it needs no waiting: the
  // gate's refusals, preflights, the bearer test's refusal, unknown routes
  // and the list answer published for the catalog as it is now. Everything
  // else is passed on, with `w` to be discarded and the admission (past the
  // bearer test, for a route that has one) as the outcome's decision, for
  // ServeHTTP to answer.
  http::quickOutcome tryServeHTTP(http::responseWriter& w, const http::request& r) const;

  // The bearer test: whether `authorization` carries a token paired with
  // `origin`. Reads the published keys; never waits for a pairing.
  bool allowed(std::string_view origin, std::string_view authorization) const {
    return keys->allowed(origin, authorization);
  }

  // The pairing route: asks the user through `approve` and, on approval,
  // answers with a new token whose key is stored in memory and on disk.
  // When the request was cancelled while the user decided, no token is
  // made.
  void pair(http::responseWriter& w, const http::request& r);

 private:
  // Everything both handlers answer alike, from the admission, the
  // published keys and the published list alone. False for what must wait
  // on the user, the disk or the catalog's lock, and for any route not
  // named here: only ServeHTTP goes on to those. On the way it sets the
  // headers every admitted answer carries.
  bool answerWithoutWaiting(http::responseWriter& w, const admission& a,
                            const http::request& r) const;

  // The list answer published for the catalog's current generation, with
  // its line feed; null when none is.
  std::shared_ptr<const std::string> currentList() const;
  // The font routes; reached only through the gate and the bearer test.
  // listFonts encodes the list when the published one is out of date.
  void listFonts(http::responseWriter& w);
  void uploadFont(http::responseWriter& w, const http::request& r);
  void removeFont(http::responseWriter& w, std::string_view id);

  // Set at construction and never changed, so that request threads read
  // them without a lock. The catalog is shared, so that a request still
  // running when serving ends keeps it.
  std::shared_ptr<catalog> fonts;
  std::unique_ptr<browserKeys> keys;  // never null
  approvalFunction approve;
  std::function<std::optional<bool>(const font&)> verify;
  std::function<bool()> sessionActive;

  // One pairing prompt and one upload at a time.
  oneSlotGate pairing;
  oneSlotGate uploads;

  // The list answer, encoded once per catalog generation and shared by the
  // requests that send it.
  struct encodedList {
    std::uint64_t generation = 0;  // no catalog has generation 0
    std::string bytes;             // with its line feed
  };
  published<encodedList> list;
  // Held while a missing answer is encoded, so that one change is encoded
  // once however many requests follow it.
  std::mutex listMu;
};

// The service over `fonts`, with the browser keys stored in `dir` and
// `hooks`. A missing key file means no keys, and so does one holding null;
// any other read or decoding error is returned unchanged.
std::expected<std::unique_ptr<service>, error> openService(std::shared_ptr<catalog> fonts,
                                                           std::string dir, serviceHooks hooks);

}  // namespace velunara
