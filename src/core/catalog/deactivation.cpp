// Deactivation: the font is forgotten, unregistered and its file deleted;
// when Windows keeps the font, the catalog is put back as it was.
#include "core/catalog/catalog.h"
#include "platform/platform.h"

namespace velunara {

error catalog::deactivate(std::string_view idText) {
  std::lock_guard lock(mu);
  if (closed) return closedError();
  // One bound for every wait on held files while the lock is ours.
  const platform::deadline patientUntil = platform::patienceFromNow();
  const std::string id(idText);
  auto it = wanted.find(id);
  if (it == wanted.end()) return {};

  const font old = it->second;
  wanted.erase(it);
  if (error err = persist(patientUntil)) {
    wanted.emplace(id, old);
    return err;
  }

  if (live.contains(id)) {
    if (os.remove(fontPath(old))) {
      // Windows keeps the font: stay as we were, wanted and live.
      wanted.emplace(id, old);
      if (persist(patientUntil)) {
        return error::make("A fonte continua na sessão. Falha ao guardar a restauração.");
      }
      return error::make(
          "O Windows não liberou a fonte. Feche o aplicativo que a utiliza e tente de novo.");
    }
    live.erase(id);
    os.notify();
  }
  changed();
  // A file that cannot be deleted now is swept at the next start.
  (void)platform::removeFile(fontPath(old), patientUntil);
  return {};
}

}  // namespace velunara
