/*
 * Turns text into a modal Windows box and its answer into a bool; the pairing question is built
 * around the site's origin and takes the same path.
 */
#include "windows/message_box.h"

#include <windows.h>

#include "platform/windows/base_windows.h"

namespace velunara::app {

bool message(std::string_view text, unsigned flags) {
  const auto t = win::wide(text);
  const auto c = win::wide(caption);
  // An OK-only box returns IDOK, so it gives false even when the user confirms it.
  return MessageBoxW(nullptr, t.get(), c.get(), flags | MB_SETFOREGROUND) == IDYES;
}

bool approvalPrompt(const std::string& origin) {
  std::string text =
      "Permitir que este navegador ative e desative fontes na sua sessão do Windows?\n\nSite: ";
  text += origin;
  text += "\n\nAutorize somente se você clicou em Conectar ao Windows na sua aba do Letravento.";
  return message(text, questionFlags);
}

}  // namespace velunara::app
