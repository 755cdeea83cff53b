// Holds a file open for the given number of seconds (default 60) with read
// sharing only, as a virus scanner or an indexer may: while it runs, the
// file can be neither deleted nor renamed, nor replaced by a rename.
//
//   hold_file.exe PATH [SECONDS [READY]]
// Once the file is open, writes "held" to stdout and, with READY, creates
// the file READY: a test that would check the hold by opening PATH itself
// could make this program's own opening fail, as a sharing violation with
// the test's handle. Exit codes: 0 held for the whole time, 2 the file could
// not be opened, 3 READY could not be created, 64 no path.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "platform/windows/base_windows.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  const DWORD seconds = argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 60;
  velunara::win::handle file(CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return 2;
  std::puts("held");
  std::fflush(stdout);
  if (argc > 3) {
    const velunara::win::handle ready(CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!ready) return 3;
  }
  Sleep(seconds * 1000);
  return 0;
}
