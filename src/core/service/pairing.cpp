// Browser pairing: the user approves a page's browser once, and the page
// gets a token whose key (never the token itself) is kept in memory and in
// navegadores.json.
#include <array>
#include <cstdint>

#include "core/catalog/records.h"
#include "core/service/service.h"
#include "core/text/hex.h"
#include "core/text/json.h"
#include "platform/platform.h"

namespace velunara {

std::expected<std::unique_ptr<service>, error> openService(std::shared_ptr<catalog> fonts,
                                                           std::string dir,
                                                           approvalFunction approve) {
  auto s = std::make_unique<service>();
  s->fonts = std::move(fonts);
  s->dir = std::move(dir);
  s->approve = std::move(approve);

  // A write of navegadores.json that was interrupted, or whose rename
  // failed, leaves its temporary file here. Only the serving role writes
  // these files, and it has not started writing yet: every one is a
  // leftover, and on Windows it would keep the uninstaller's script from
  // removing the directory.
  for (const auto& entry : platform::listDir(s->dir)) {
    if (!entry.isDir && entry.name.starts_with(writeTempPrefix)) {
      (void)platform::removeFile(platform::joinPath(s->dir, entry.name));
    }
  }

  // A damaged file is not replaced by an empty list: that would silently
  // unpair every browser. The caller refuses to start instead.
  auto text = platform::readFileIfExists(platform::joinPath(s->dir, browsersFileName));
  if (!text) return std::unexpected(text.error());
  if (*text) {
    auto stored = decodeStringList(**text);
    if (!stored) return std::unexpected(stored.error());
    s->keys.publish(std::make_shared<const std::vector<std::string>>(std::move(*stored)));
  }
  return s;
}

void service::pair(http::responseWriter& w, const http::request& r) {
  // The port is the whole machine's: when this user's session is not the
  // one in use, the page that asks belongs to the user who is, and nobody
  // would see the question here.
  if (sessionActive && !sessionActive()) {
    respondMisdirected(w, http::peerVerdict::otherSession);
    return;
  }
  // Declared first, so it is released last, after `keysWriteMu`. One
  // prompt at a time: a page cannot pile message boxes on the user.
  gateHold hold(pairing);
  if (!hold) {
    respond(w, 409, errorBody("Já existe um pedido de conexão aberto no Windows."));
    return;
  }
  const std::string origin = r.header("Origin");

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

  std::array<std::uint8_t, 32> raw{};
  if (platform::randomBytes(raw)) {
    respond(w, 500, errorBody("Não foi possível criar a conexão."));
    return;
  }
  const std::string token = hexLower(raw);

  // Held from the read of the keys through the file write to the publish,
  // so two writers never race on the file or lose each other's key. The
  // bearer test goes on meanwhile with the published keys, which are
  // replaced only once the new list is on disk.
  std::lock_guard lock(keysWriteMu);
  const std::shared_ptr<const std::vector<std::string>> current = keys.load();
  std::vector<std::string> next;
  if (current) next = *current;
  next.push_back(keyHash(origin, token));
  if (next.size() > maxBrowserKeys) {
    next.erase(next.begin(), next.end() - static_cast<std::ptrdiff_t>(maxBrowserKeys));
  }
  encodeStringList(next, keysBuffer);
  if (platform::replaceFile(
          platform::joinPath(dir, browsersFileName),
          {reinterpret_cast<const std::uint8_t*>(keysBuffer.data()), keysBuffer.size()},
          writeTempPrefix, platform::patienceFromNow())) {
    respond(w, 500, errorBody("Não foi possível salvar a conexão."));
    return;
  }
  keys.publish(std::make_shared<const std::vector<std::string>>(std::move(next)));

  std::string answer;
  json::writer(answer)
      .beginObject()
      .key("token")
      .string(token)
      .key("version")
      .string(interfaceVersion)
      .endObject();
  respond(w, 200, answer);
}

}  // namespace velunara
