// Browser pairing: the user approves a page's browser once, and the page
// gets a token whose key (never the token itself) the browser keys keep.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/http/message.h"
#include "core/service/browser_keys.h"
#include "core/service/one_slot_gate.h"

namespace velunara {

// The answer to a pairing that the user approved after the page's request
// had timed out: the page asks again.
inline constexpr std::string_view pairingExpiredText =
    "O pedido de conexão expirou antes da sua resposta no Windows. "
    "Clique em Conectar ao Windows para tentar de novo.";

using approvalFunction = std::function<bool(const std::string& origin)>;

// The pairing route with what it alone uses: the user's approval, the
// session test, the one prompt allowed at a time, and the browser keys it
// issues into. Reached only through the gate; it needs no token.
class browserPairing {
 public:
  // Issues into `keys`, which must outlive it. `approve` unset refuses
  // every pairing; `sessionActive` unset counts the session as in use.
  browserPairing(browserKeys& keys, approvalFunction approve,
                 std::function<bool()> sessionActive);
  browserPairing(const browserPairing&) = delete;
  browserPairing& operator=(const browserPairing&) = delete;

  // Asks the user through `approve` whether to pair `origin` (the
  // request's, as the gate admitted it) and, on approval, answers with a
  // new token whose key is stored in memory and on disk. When the request
  // was cancelled while the user decided, no token is made.
  void pair(http::responseWriter& w, const http::request& r, const std::string& origin);

 private:
  browserKeys& keys;
  // Set at construction and never changed: request threads read them
  // without a lock.
  approvalFunction approve;
  std::function<bool()> sessionActive;
  // One pairing prompt at a time.
  oneSlotGate prompt;
};

}  // namespace velunara
