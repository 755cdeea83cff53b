// Runs a program with LocalAppData set to the given value, as if the user's
// profile lived there, and returns its exit code:
//
//   with_local_app_data.exe VALUE PROGRAM [ARGUMENTS...]
//
// Wine takes LOCALAPPDATA from the registry's volatile environment when a
// process starts from Unix, so a Unix variable never reaches the program;
// a Windows parent's environment does. The child inherits this process's
// standard handles, so that Wine's trace of its message boxes lands in our
// stderr, and its children inherit the variable in turn. Exit codes: the
// program's, 64 for too few arguments, 65 when it cannot be started.
#include <windows.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "core/rules/command_line.h"
#include "platform/windows/base_windows.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 64;
  if (!SetEnvironmentVariableW(L"LOCALAPPDATA", argv[1])) return 65;
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(velunara::win::narrow(argv[i]));
  const std::string line = velunara::buildCommandLine(args);
  auto program = velunara::win::wide(args[0]);
  auto commandLine = velunara::win::wide(line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.get(), commandLine.get(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &started)) {
    std::fprintf(stderr, "with_local_app_data: cannot start the program (%lu)\n",
                 GetLastError());
    return 65;
  }
  velunara::win::handle process(started.hProcess);
  velunara::win::handle thread(started.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 65;
  GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}
