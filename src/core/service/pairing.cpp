#include "core/service/pairing.h"

#include "core/service/answers.h"
#include "core/text/json.h"

namespace velunara {

browserPairing::browserPairing(browserKeys& keys, approvalFunction approve,
                               std::function<bool()> sessionActive)
    : keys(keys), approve(std::move(approve)), sessionActive(std::move(sessionActive)) {}

void browserPairing::pair(http::responseWriter& w, const http::request& r,
                          const std::string& origin) {
  // The port is the whole machine's: when this user's session is not the
  // one in use, the page that asks belongs to the user who is, and nobody
  // would see the question here.
  if (sessionActive && !sessionActive()) {
    respondMisdirected(w, peerVerdict::otherSession);
    return;
  }
  // One prompt at a time: a page cannot pile message boxes on the user.
  // Released when this function returns, after the answer is written.
  gateHold hold(prompt);
  if (!hold) {
    respond(w, 409, errorBody("Já existe um pedido de conexão aberto no Windows."));
    return;
  }
  // The user may take as long as they like; no lock is held meanwhile.
  if (!approve || !approve(origin)) {
    respond(w, 403, errorBody("Conexão recusada no Windows."));
    return;
  }
  // The page that asked is gone, or its time ran out while the user was
  // deciding: no token is made, since one made now could be lost with its key
  // still valid. A page still connected gets told to ask again (not 408,
  // which browsers may resend on their own, opening a second box); a page
  // that left never reads this answer.
  if (r.cancelled()) {
    respond(w, 410, errorBody(pairingExpiredText));
    return;
  }

  const auto token = keys.issue(origin);
  if (!token) {
    respond(w, 500, errorBody(token.error() == issueFailure::noRandom
                                  ? "Não foi possível criar a conexão."
                                  : "Não foi possível salvar a conexão."));
    return;
  }

  std::string answer;
  json::writer(answer)
      .beginObject()
      .key("token")
      .string(*token)
      .key("version")
      .string(interfaceVersion)
      .endObject();
  respond(w, 200, answer);
}

}  // namespace velunara
