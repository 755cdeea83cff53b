/*
 * Counts this process's threads from a system-wide snapshot on Windows and from the kernel's
 * status text elsewhere.
 */
#include "support/threads.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <fstream>
#include <string>
#endif

namespace velunara::testing {

#ifdef _WIN32

std::size_t processThreads() {
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 t{};
  // Thread32First fails unless the size is set beforehand.
  t.dwSize = sizeof t;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t)) {
    // The snapshot ignores its process argument and holds the threads of every process, hence the
    // filter.
    if (t.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snap);
  return n;
}

#else

std::size_t processThreads() {
  std::ifstream status("/proc/self/status");
  std::string field;
  while (status >> field) {
    if (field == "Threads:") {
      std::size_t n = 0;
      status >> n;
      return n;
    }
  }
  return 0;
}

#endif

}  // namespace velunara::testing
