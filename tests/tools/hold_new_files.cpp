// Holds every new file of the given directories for a moment, as scanners,
// indexers and backup tools do on Windows: it opens each file as soon as it
// sees it, sharing reading and writing but not deletion, and closes it
// `HOLD_MS` milliseconds after the file's writer closed it (after it opened
// it, for a file that nobody was writing). While it holds a file, that file
// can be neither renamed, replaced nor deleted.
//
// Opening the file while its writer still writes is what makes the hold
// certain: a holder that waited for the writer's close would have to get in
// between that close and the writer's next step (a rename, say), which a
// busy machine often does not give it. A writer that does not share
// reading, or shares it but not writing, keeps the holder out until it
// closes; a file still being written after holdLimit is let go.
//
//   hold_new_files.exe HOLD_MS SECONDS DIR [DIR...]
//
// A file counts as new when its name appears or its creation time changes
// (a file replaced by a rename). Files present at the start are left alone.
// Prints "watching" once the directories have been read, then one line
// "held NAME" per file held, as soon as it is open; ends after SECONDS.
// Exit codes: 0, 64 for too few arguments.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "platform/windows/base_windows.h"

namespace {

using velunara::win::handle;

struct seen {
  FILETIME created{};
  bool held = false;  // opened once already; not tried again
};

struct holding {
  std::wstring path;
  handle file;
  // 0 while the writer still has the file open; then when to let go.
  ULONGLONG until = 0;
  ULONGLONG limit = 0;  // let go by then whatever the writer does
};

constexpr ULONGLONG holdLimit = 10000;

// Whether nobody but us has `path` open for writing: a second opening that
// shares only reading is refused while anyone has it open for writing (our
// own handle only reads).
bool writerDone(const std::wstring& path) {
  const handle probe(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(probe);
}

bool sameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Reads `dir` and updates `files`: new names and new creation times are
// marked as not held yet.
void scan(const std::wstring& dir, std::map<std::wstring, seen>& files) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    auto& entry = files[dir + L"\\" + data.cFileName];
    if (!sameTime(entry.created, data.ftCreationTime)) {
      entry.created = data.ftCreationTime;
      entry.held = false;
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 64;
  const ULONGLONG holdMs = std::wcstoul(argv[1], nullptr, 10);
  const ULONGLONG end = GetTickCount64() + 1000ull * std::wcstoul(argv[2], nullptr, 10);
  std::vector<std::wstring> dirs(argv + 3, argv + argc);

  std::map<std::wstring, seen> files;
  for (const auto& dir : dirs) scan(dir, files);
  for (auto& [name, entry] : files) entry.held = true;  // there before us
  std::puts("watching");
  std::fflush(stdout);

  std::vector<holding> held;
  while (GetTickCount64() < end) {
    for (const auto& dir : dirs) scan(dir, files);
    // A file that cannot be opened yet (its writer shares too little) is
    // tried again and again until it can.
    bool waiting = false;
    const ULONGLONG rescan = GetTickCount64() + 2;
    do {
      waiting = false;
      for (auto it = files.begin(); it != files.end();) {
        auto& [path, entry] = *it;
        if (entry.held) {
          ++it;
          continue;
        }
        handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f) {
          if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            it = files.erase(it);  // gone before we got it
          } else {
            waiting = true;  // still being written
            ++it;
          }
          continue;
        }
        entry.held = true;
        held.push_back({path, std::move(f), 0, GetTickCount64() + holdLimit});
        const std::size_t slash = path.find_last_of(L'\\');
        std::printf("held %s\n", velunara::win::narrow(path.substr(slash + 1)).c_str());
        std::fflush(stdout);
        ++it;
      }
    } while (waiting && GetTickCount64() < rescan);
    const ULONGLONG now = GetTickCount64();
    for (auto& h : held) {
      if (h.until == 0 && writerDone(h.path)) h.until = now + holdMs;
    }
    std::erase_if(held, [now](const holding& h) {
      return (h.until != 0 && h.until <= now) || h.limit <= now;
    });
    if (!waiting) Sleep(1);
  }
  return 0;
}
