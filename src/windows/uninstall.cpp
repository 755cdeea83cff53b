#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/install_rules.h"
#include "platform/platform.h"
#include "windows/environment.h"
#include "windows/install.h"
#include "windows/message.h"
#include "windows/process.h"
#include "windows/stop_event.h"

namespace velunara::win {

namespace {

constexpr int stopChecks = 80;
constexpr DWORD stopPauseMs = 125;

}  // namespace

error uninstall(const std::string& dir) {
  if (!message("Remover o conector, desativar as fontes desta sessão e apagar as cópias que ele "
               "guardou? Seus arquivos originais continuam nas pastas de origem.",
               questionFlags)) {
    return {};
  }

  // Nothing is removed before the connector is gone: only then are its
  // fonts out of the session and its files free.
  stopServer();
  for (int test = 1;; ++test) {
    if (!openPresence()) break;
    Sleep(stopPauseMs);
    if (test == stopChecks) {
      return error::make("O conector ainda está encerrando. Tente novamente em instantes.");
    }
  }

  {
    const std::string args[] = {"delete", std::string(runKey), "/v", std::string(runValue), "/f"};
    (void)reg(args);
  }
  {
    const std::string args[] = {"delete", std::string(uninstallKey), "/f"};
    (void)reg(args);
  }
  (void)platform::removeFile(platform::joinPath(dir, "navegadores.json"));

  // Only the catalog's own files: anything else in there stays, and with it
  // the directory.
  const std::string catalogDir = platform::joinPath(dir, "fontes-ativas");
  std::vector<std::string> names;
  for (const auto& entry : platform::listDir(catalogDir)) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (isCatalogFile(name)) (void)platform::removeFile(platform::joinPath(catalogDir, name));
  }

  // The script deletes the installed file once this process has ended, which
  // may be that very file.
  processOptions options;
  options.hiddenWindow = true;
  options.workingDirectory = dir;
  const std::string args[] = {"/d", "/c", "remover.cmd"};
  auto script = startProcess(systemTool("cmd.exe"), args, options);
  if (!script) return script.error();
  script->release();
  return {};
}

}  // namespace velunara::win
