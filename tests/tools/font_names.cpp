// Lists the font families this process sees, as a JSON array of
// {"face": ..., "full": ...} written to the file named by its first
// argument: an observer of the session's font table that shares no code
// with the probe. Exit code 0; 2 without the screen's device context; 64
// without an argument; 65 when the file cannot be written.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/windows/base_windows.h"

namespace {

std::string field(const WCHAR* units, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && units[n] != L'\0') ++n;
  return velunara::win::narrow(std::wstring_view(units, n));
}

int CALLBACK onFont(const LOGFONTW* lf, const TEXTMETRICW*, DWORD, LPARAM data) {
  const auto* font = reinterpret_cast<const ENUMLOGFONTEXW*>(lf);
  reinterpret_cast<nlohmann::json*>(data)->push_back(
      {{"face", field(font->elfLogFont.lfFaceName, LF_FACESIZE)},
       {"full", field(font->elfFullName, LF_FULLFACESIZE)}});
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  HDC dc = GetDC(nullptr);
  if (dc == nullptr) return 2;
  nlohmann::json names = nlohmann::json::array();
  LOGFONTW all{};
  all.lfCharSet = DEFAULT_CHARSET;
  EnumFontFamiliesExW(dc, &all, onFont, reinterpret_cast<LPARAM>(&names), 0);
  ReleaseDC(nullptr, dc);

  FILE* f = _wfopen(argv[1], L"wb");
  if (f == nullptr) return 65;
  const std::string text = names.dump();
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written ? 0 : 65;
}
