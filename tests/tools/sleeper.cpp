// Sleeps for the number of seconds in its last argument (at most 300, so a
// forgotten sleeper ends by itself), then ends with exit code 0: a child
// that hangs, for the tests of time limits.
#include <windows.h>

#include <algorithm>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const unsigned long seconds = argc < 2 ? 300 : std::wcstoul(argv[argc - 1], nullptr, 10);
  Sleep(std::min(seconds, 300ul) * 1000);
  return 0;
}
