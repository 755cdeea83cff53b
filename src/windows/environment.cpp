#include "windows/environment.h"

#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/base_windows.h"
#include "windows/app_layout.h"

namespace velunara::app {

std::string environment(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    const DWORD got = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) return {};
    if (got < value.size()) {
      value.resize(got);
      return win::narrow(value);
    }
    value.resize(got);  // too small: `got` counts the NUL as well
  }
}

std::string systemTool(const char* tool) {
  // An unset SystemRoot keeps the path absolute (the current drive's root)
  // rather than making it relative to the current directory.
  std::string root = environment(L"SystemRoot");
  if (root.empty()) root = "\\";
  return platform::joinPath(platform::joinPath(root, "System32"), tool);
}

std::string applicationDirectory(std::string_view localAppData) {
  return platform::joinPath(platform::joinPath(localAppData, vendorDirName), applicationDirName);
}

}  // namespace velunara::app
