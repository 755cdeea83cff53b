// Reports how it was started, as a JSON object written to the file named by
// the environment variable VELUNARA_SHOW_ARGS (exit code 64 without it, 65
// when the file cannot be written):
//   "argv"        the arguments as the C runtime split them, entry 0 included
//   "commandLine" the command line as received
//   "directory"   the working directory
//   "startupFlags", "showWindow"   from GetStartupInfoW
//   "std"         for input, output and error: {"type": GetFileType,
//                 "console": whether it is a console}
//   "inherited"   for each handle value (hexadecimal) listed, comma
//                 separated, in VELUNARA_SHOW_ARGS_HANDLES: whether this
//                 process has a handle of that value
// The exit code is otherwise 0.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/windows/base_windows.h"

namespace {

std::wstring environment(const wchar_t* name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return {};
  std::wstring value(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), needed);
  value.resize(got < needed ? got : 0);
  return value;
}

nlohmann::json standardHandle(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  return {{"type", GetFileType(h)}, {"console", GetConsoleMode(h, &mode) != 0}};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using velunara::win::narrow;
  const std::wstring out = environment(L"VELUNARA_SHOW_ARGS");
  if (out.empty()) return 64;

  nlohmann::json report;
  report["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) report["argv"].push_back(narrow(argv[i]));
  report["commandLine"] = narrow(GetCommandLineW());
  wchar_t dir[32768];
  report["directory"] = narrow(std::wstring_view(dir, GetCurrentDirectoryW(32768, dir)));
  STARTUPINFOW startup{};
  GetStartupInfoW(&startup);
  report["startupFlags"] = startup.dwFlags;
  report["showWindow"] = startup.wShowWindow;
  report["std"] = {standardHandle(STD_INPUT_HANDLE), standardHandle(STD_OUTPUT_HANDLE),
                   standardHandle(STD_ERROR_HANDLE)};
  report["inherited"] = nlohmann::json::object();
  const std::wstring handles = environment(L"VELUNARA_SHOW_ARGS_HANDLES");
  for (std::size_t pos = 0; pos < handles.size();) {
    std::size_t end = handles.find(L',', pos);
    if (end == std::wstring::npos) end = handles.size();
    const std::wstring value = handles.substr(pos, end - pos);
    const auto h = reinterpret_cast<HANDLE>(std::wcstoull(value.c_str(), nullptr, 16));
    DWORD flags = 0;
    report["inherited"][narrow(value)] = GetHandleInformation(h, &flags) != 0;
    pos = end + 1;
  }

  FILE* f = _wfopen(out.c_str(), L"wb");
  if (f == nullptr) return 65;
  const std::string text = report.dump();
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written ? 0 : 65;
}
