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
#include "core/error.h"
#include "core/gate.h"
#include "core/http/message.h"
#include "core/records.h"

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
// At most this many browser keys are kept; the oldest go first.
inline constexpr std::size_t maxBrowserKeys = 32;

// Writes `body`, one value encoded in the JSON dialect, as the answer with
// `status`, followed by a line feed.
void respond(http::responseWriter& w, int status, std::string_view body);
// The error answer's body, encoded: {"error": text}.
std::string errorBody(std::string_view text);

using approvalFunction = std::function<bool(const std::string& origin)>;

// Made by openService and kept at one address for its whole life: it holds
// a lock and the gates, and request threads hold on to it.
class service {
 public:
  service() = default;
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // The visibility probe; may be unset. Set before serving starts.
  std::function<std::optional<bool>(const font&)> verify;
  // Shared, so that a request still running when serving ends keeps it.
  std::shared_ptr<catalog> fonts;
  std::string dir;
  // Asks the user whether to pair the browser of an origin; may block.
  approvalFunction approve;
  oneSlotGate pairing;
  oneSlotGate uploads;

  // The only request handler: the gate, then pairing or a font route.
  void ServeHTTP(http::responseWriter& w, http::request& r);
  // The same answer as ServeHTTP, given only when it needs no waiting: the
  // gate's refusals, preflights, unknown routes and the stored list answer.
  // False, with `w` to be discarded, for anything that would wait on the
  // user, the disk or a lock held for a change: ServeHTTP answers those.
  bool tryServeHTTP(http::responseWriter& w, http::request& r);

  // The bearer test: whether `authorization` carries a token paired with
  // `origin`.
  bool allowed(std::string_view origin, std::string_view authorization) const;

  // The pairing route: asks the user through `approve` and, on approval,
  // answers with a new token whose key is stored in memory and on disk.
  // When the request was cancelled while the user decided, the writer is
  // left untouched.
  void pair(http::responseWriter& w, http::request& r);

 private:
  friend std::expected<std::unique_ptr<service>, error> openService(
      std::shared_ptr<catalog> fonts, std::string dir, approvalFunction approve);
  // ServeHTTP's routing; with `mayWait` false it answers only what needs no
  // waiting and returns false for the rest.
  bool route(http::responseWriter& w, http::request& r, bool mayWait);
  // The bearer test; nullopt when it would have to wait for the keys' lock.
  std::optional<bool> checkBearer(std::string_view origin, std::string_view authorization,
                                  bool mayWait) const;
  // The font routes; reached only through the gate and the bearer test.
  // listFonts returns false, having written nothing, when it would wait.
  bool listFonts(http::responseWriter& w, bool mayWait);
  void uploadFont(http::responseWriter& w, http::request& r);
  void removeFont(http::responseWriter& w, std::string_view id);

  mutable std::mutex mu;          // guards keys and keysBuffer
  std::vector<std::string> keys;  // stored browser keys, oldest first
  std::string keysBuffer;         // navegadores.json's text, reused by every write

  // The list answer, encoded once per catalog generation and shared by the
  // requests that send it. Held while a missing answer is made, so that
  // one change is encoded once however many requests follow it.
  std::mutex listMu;
  std::uint64_t listGeneration = 0;  // no catalog has generation 0
  std::shared_ptr<const std::string> listAnswer;  // with its line feed
};

// The service over `fonts`, with the browser keys stored in `dir`. A
// missing key file means no keys, and so does one holding null; any other
// read or decoding error is returned unchanged.
std::expected<std::unique_ptr<service>, error> openService(std::shared_ptr<catalog> fonts,
                                                           std::string dir,
                                                           approvalFunction approve);

// The stored browser key of a token: SHA-256 of origin, a 0 byte, token.
std::string keyHash(std::string_view origin, std::string_view token);

}  // namespace velunara
