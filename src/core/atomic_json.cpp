#include "core/atomic_json.h"

#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace velunara {

std::string dirOf(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return ".";
  // Keep the separator of a root: "/" or a drive's "C:\".
  if (sep == 0) return std::string(path.substr(0, 1));
  if (sep == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, sep));
}

error atomicJSON(const std::string& path, std::string_view text,
                 platform::deadline patientUntil) {
  auto temp = platform::createTemp(dirOf(path), writeTempPrefix);
  if (!temp) return temp.error();

  // The temporary name must not outlive this call whatever happens, except
  // that after a successful rename it names nothing of ours any more.
  struct removeUnlessRenamed {
    const std::string& path;
    platform::deadline until;
    bool renamed = false;
    ~removeUnlessRenamed() {
      if (!renamed) (void)platform::removeFile(path, until);
    }
  } cleanup{temp->path, patientUntil};

  error err = temp->handle.write(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!err) err = temp->handle.flush();
  // Closed whatever happened; the first failure is the one reported.
  const error closeErr = temp->handle.close();
  if (err) return err;
  if (closeErr) return closeErr;

  err = platform::renameReplace(temp->path, path, patientUntil);
  if (!err) cleanup.renamed = true;
  return err;
}

}  // namespace velunara
