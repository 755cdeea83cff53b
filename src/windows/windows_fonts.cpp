#include "windows/windows_fonts.h"

#include <windows.h>

#include "platform/windows/base_windows.h"

namespace velunara::app {

error windowsFonts::add(const std::string& path) {
  const auto p = win::wide(path);
  if (AddFontResourceExW(p.get(), 0, nullptr) == 0) {
    return error::make("Falha no registro temporário.");
  }
  return {};
}

void windowsFonts::notify() {
  // A hung window must not hold up the connector: it is skipped after
  // 250 ms, and the outcome changes nothing for us.
  DWORD_PTR result = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_FONTCHANGE, 0, 0, SMTO_ABORTIFHUNG, 250, &result);
}

error windowsFonts::remove(const std::string& path) {
  const auto p = win::wide(path);
  if (RemoveFontResourceExW(p.get(), 0, nullptr) == 0) {
    return error::make("Falha na remoção.");
  }
  return {};
}

}  // namespace velunara::app
