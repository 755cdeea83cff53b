#include "windows/uninstall.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/app_layout.h"
#include "core/rules/install_rules.h"
#include "platform/platform.h"
#include "windows/app_layout.h"
#include "windows/environment.h"
#include "windows/message_box.h"
#include "windows/process.h"
#include "windows/registry.h"
#include "windows/stop_event.h"

namespace velunara::app {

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
  (void)platform::removeFile(platform::joinPath(dir, browsersFileName));
  // Temporary files that an interrupted write of the keys or an interrupted
  // installation left behind: nothing else removes them once the connector
  // is gone, and they would keep remover.cmd from removing the directory.
  // A listing that fails (its err) is ignored, as a file that cannot be
  // deleted is: what it missed stays, and so does the directory, which
  // takes nothing else from the user.
  const platform::dirListing leftovers = platform::listDir(dir);
  for (const auto& entry : leftovers.entries) {
    if (entry.isDir) continue;
    if (entry.name.starts_with(writeTempPrefix) || entry.name.starts_with(installTempPrefix)) {
      (void)platform::removeFile(platform::joinPath(dir, entry.name));
    }
  }

  // Only the catalog's own files: anything else in there stays, and with it
  // the directory. A listing that fails (its err) is ignored, most often a
  // catalog directory that was never made because the connector never
  // served: the entries listed before the failure, usually none, are
  // handled, and uninstallation goes on to the remover.
  const std::string catalogDir = platform::joinPath(dir, catalogDirName);
  const platform::dirListing listed = platform::listDir(catalogDir);
  std::vector<std::string> names;
  for (const auto& entry : listed.entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (isCatalogFile(name)) (void)platform::removeFile(platform::joinPath(catalogDir, name));
  }

  // The script deletes the installed file once this process has ended, which
  // may be that very file.
  processOptions options;
  options.hiddenWindow = true;
  options.workingDirectory = dir;
  const std::string args[] = {"/d", "/c", std::string(removerFileName)};
  auto script = startProcess(systemTool("cmd.exe"), args, options);
  if (!script) return script.error();
  script->release();
  return {};
}

}  // namespace velunara::app
