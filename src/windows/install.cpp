#include "windows/install.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/app_layout.h"
#include "core/rules/install_rules.h"
#include "core/service/answers.h"
#include "platform/platform.h"
#include "windows/app_layout.h"
#include "windows/environment.h"
#include "windows/message_box.h"
#include "windows/port_taken.h"
#include "windows/process.h"
#include "windows/registry.h"
#include "windows/stop_event.h"

namespace velunara::app {

namespace {

// How long the copy waits for a stopping connector to let go of the
// installed file: forty tries 150 ms apart, in all.
constexpr auto stoppingConnectorPatience = std::chrono::milliseconds(40 * 150);
constexpr int startChecks = 50;
constexpr DWORD startPauseMs = 100;

error writeFile(const std::string& path, std::string_view bytes) {
  auto f = platform::createTruncate(path);
  if (!f) return f.error();
  error err = f->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const error closed = f->close();
  return err ? err : closed;
}

}  // namespace

error install(const std::string& dir) {
  if (!message("Instalar o conector para o seu usuário do Windows?\n\n"
               "Você controla as fontes na aba do Letravento. O conector inicia ao entrar no "
               "Windows e restaura suas fontes ativas mesmo sem internet. Para removê-lo, use "
               "Aplicativos instalados.",
               questionFlags)) {
    return {};
  }
  // Checked before anything is made: on Windows a stored font's path past
  // MAX_PATH cannot be registered, and the installed file could not even
  // be started.
  if (!pathsFit(dir)) return error::make(std::string(pathTooLongText));
  if (error err = platform::makeDirs(dir)) return err;
  auto own = ownExecutablePath();
  if (!own) return own.error();
  const std::string target = platform::joinPath(dir, installedFileName);

  // Run from the installed file itself: nothing to copy, and the connector
  // that runs from it stays.
  if (!samePath(*own, target)) {
    auto ownBytes = platform::readFile(*own);
    if (!ownBytes) return ownBytes.error();
    // A missing or unreadable installed file is simply replaced.
    auto installed = platform::readFileIfExists(target);
    const bool identical = installed && *installed && **installed == *ownBytes;
    if (!identical) {
      stopServer();
      // The stopping connector may hold its file for a few seconds yet.
      if (error err = platform::replaceFile(
              target,
              std::span(reinterpret_cast<const std::uint8_t*>(ownBytes->data()),
                        ownBytes->size()),
              installTempPrefix, std::chrono::steady_clock::now() + stoppingConnectorPatience)) {
        return err;
      }
    }
  }

  if (error err = writeFile(platform::joinPath(dir, removerFileName), removerScript)) return err;

  const std::string quoted = "\"" + target + "\"";
  const std::string key(uninstallKey);
  const std::pair<const char*, std::string> values[] = {
      {"DisplayName", "Velunara - Conector de fontes"},
      {"DisplayVersion", std::string(interfaceVersion)},
      {"Publisher", "Velunara"},
      {"UninstallString", quoted + " --uninstall"},
  };
  for (const auto& [name, data] : values) {
    const std::string args[] = {"add", key, "/v", name, "/t", "REG_SZ", "/d", data, "/f"};
    if (error err = reg(args)) return err;
  }
  {
    const std::string args[] = {"add", std::string(runKey), "/v", std::string(runValue),
                                "/t", "REG_SZ", "/d", quoted + " --serve", "/f"};
    if (error err = reg(args)) return err;
  }

  win::handle present = openPresence();
  if (!present) {
    const std::string serveArg[] = {"--serve"};
    auto started = startProcess(target, serveArg);
    if (!started) return started.error();
    started->release();
    for (int i = 0; i < startChecks && !present; ++i) {
      Sleep(startPauseMs);
      present = openPresence();
    }
    if (!present) return error::make(std::string(notStartedTextFor(listenPort)));
  }
  present.reset();
  message("Conector disponível. Volte à aba do Letravento e clique em Conectar ao Windows.",
          informationFlags);
  return {};
}

}  // namespace velunara::app
