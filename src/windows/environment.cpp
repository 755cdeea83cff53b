#include "windows/environment.h"

#include <windows.h>

#include "windows/wide.h"

namespace velunara::win {

std::string environment(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    const DWORD got = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) return {};
    if (got < value.size()) {
      value.resize(got);
      return narrow(value);
    }
    value.resize(got);  // too small: `got` counts the NUL as well
  }
}

std::string systemTool(const char* tool) {
  return environment(L"SystemRoot") + "\\System32\\" + tool;
}

}  // namespace velunara::win
