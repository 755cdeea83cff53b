/*
 * Looks for a font by walking the session's fonts through a GDI callback. familyVisible passes the
 * wanted names to onFont by pointer in the LPARAM; onFont records a match there and ends the walk.
 */
#include "windows/visibility_probe.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include "base/text/unicode.h"
#include "platform/windows/base_windows.h"

namespace velunara::app {

namespace {

struct probeState {
  std::string_view wanted[2];
  bool found = false;
};

// The text of a fixed-size UTF-16 field, up to its first NUL or its end.
std::string fieldText(const WCHAR* units, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && units[n] != L'\0') ++n;
  return win::narrow(std::wstring_view(units, n));
}

int CALLBACK onFont(const LOGFONTW* lf, const TEXTMETRICW*, DWORD, LPARAM data) {
  auto* state = reinterpret_cast<probeState*>(data);
  // The LOGFONTW is the first member of a larger ENUMLOGFONTEXW, which also carries the full name.
  const auto* font = reinterpret_cast<const ENUMLOGFONTEXW*>(lf);
  const std::string face = fieldText(font->elfLogFont.lfFaceName, LF_FACESIZE);
  const std::string full = fieldText(font->elfFullName, LF_FULLFACESIZE);
  for (std::string_view name : state->wanted) {
    if (name.empty()) continue;
    if (unicode::equalFold(name, face) || unicode::equalFold(name, full)) {
      state->found = true;
      return 0;  // stops the enumeration
    }
  }
  return 1;
}

}  // namespace

bool familyVisible(std::string_view first, std::string_view second) {
  const win::screenDC dc(GetDC(nullptr));
  // Without a screen DC nothing can be enumerated, and the answer is the same as for a font not
  // found.
  if (!dc) return false;
  probeState state{{first, second}};
  LOGFONTW wantedFont{};
  wantedFont.lfCharSet = DEFAULT_CHARSET;  // with an empty face: every family
  // The return value is the callback's last one, 0 after a match, so the answer is read from
  // state.
  EnumFontFamiliesExW(dc.get(), &wantedFont, onFont, reinterpret_cast<LPARAM>(&state), 0);
  return state.found;
}

}  // namespace velunara::app
