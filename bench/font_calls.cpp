// The catalog-size benchmark's helper under Wine (bench/wine_catalog.py):
// the calls that the connector makes to the session font table at start and
// at stop, made alone in one process, for the floors the connector is
// compared with; and the stop of a running connector, timed to the end of
// its event.
//
//   font_calls.exe floor ORDER DIR
//     Restores every font file of DIR (*.ttf and *.otf, in the byte order of
//     their names, as the catalog walks its identifiers) the way ORDER says,
//     broadcasts once, then unregisters them all in the same order and
//     broadcasts once, as the stop does. Prints "restore SECONDS" and
//     "stop SECONDS". ORDER:
//       per-font   remove, then add, font by font
//       two-pass   every remove, then every add
//   font_calls.exe stop
//     Signals the connector's stop event and waits until no process holds
//     the event any more (10 minutes at most); prints "stop SECONDS".
//
// The calls go through the connector's own driver, so that they are the
// same calls with the same arguments.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/base_windows.h"
#include "windows/stop_event.h"
#include "windows/windows_fonts.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::vector<std::string> fontPaths(const std::wstring& dir) {
  std::vector<std::string> names;
  for (const wchar_t* pattern : {L"\\*.ttf", L"\\*.otf"}) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((dir + pattern).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) continue;
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(narrow(found.cFileName));
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  std::sort(names.begin(), names.end());
  const std::string base = narrow(dir) + "\\";
  for (auto& n : names) n = base + n;
  return names;
}

int floor(const std::wstring& order, const std::wstring& dir) {
  const auto paths = fontPaths(dir);
  velunara::app::windowsFonts fonts;
  std::size_t added = 0;
  const auto t0 = clock_type::now();
  if (order == L"per-font") {
    for (const auto& p : paths) {
      (void)fonts.remove(p);
      if (!fonts.add(p)) ++added;
    }
  } else if (order == L"two-pass") {
    for (const auto& p : paths) (void)fonts.remove(p);
    for (const auto& p : paths) {
      if (!fonts.add(p)) ++added;
    }
  } else {
    std::fprintf(stderr, "font_calls: unknown order\n");
    return 2;
  }
  if (added) fonts.notify();
  const double restore = since(t0);

  const auto t1 = clock_type::now();
  std::size_t removed = 0;
  for (const auto& p : paths) {
    if (!fonts.remove(p)) ++removed;
  }
  if (added) fonts.notify();
  const double stop = since(t1);
  std::printf("fonts %zu\nadded %zu\nremoved %zu\nrestore %.4f\nstop %.4f\n", paths.size(), added,
              removed, restore, stop);
  return 0;
}

int stop() {
  const auto t0 = clock_type::now();
  velunara::app::stopServer();
  while (velunara::app::openPresence()) {
    if (since(t0) > 600) {
      std::fprintf(stderr, "font_calls: the connector still holds its event after 600 s\n");
      return 1;
    }
    Sleep(5);
  }
  std::printf("stop %.4f\n", since(t0));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"floor" && argc == 4) return floor(argv[2], argv[3]);
  if (mode == L"stop" && argc == 2) return stop();
  std::fprintf(stderr, "usage: font_calls floor per-font|two-pass DIR | font_calls stop\n");
  return 2;
}
