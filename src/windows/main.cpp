// The entry: picks one of the four roles from the command line.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/windows/base_windows.h"
#include "windows/environment.h"
#include "windows/install.h"
#include "windows/message_box.h"
#include "windows/visibility_probe.h"
#include "windows/serving.h"
#include "windows/uninstall.h"

namespace {

using velunara::error;
namespace app = velunara::app;
namespace win = velunara::win;

// The command line split by the standard Windows rules; entry 0 is the
// name the program was started by.
std::vector<std::string> commandLine() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  const win::localMemory owned(argv);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(win::narrow(argv[i]));
  return args;
}

int run() {
  const std::vector<std::string> args = commandLine();
  if (args.size() == 4 && args[1] == app::probeOption) {
    return app::familyVisible(args[2], args[3]) ? 0 : 2;
  }

  const std::string localAppData = app::environment(L"LocalAppData");
  if (localAppData.empty()) return 0;
  const std::string dir = app::applicationDirectory(localAppData);

  error err;
  if (args.size() == 2 && args[1] == "--serve") {
    err = app::serve(dir);
  } else if (args.size() == 2 && args[1] == "--uninstall") {
    err = app::uninstall(dir);
  } else {
    err = app::install(dir);
  }
  if (err) app::message(err.text(), app::errorBoxFlags);
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a DLL by name: only System32 is searched from
  // here on, never the program's folder (the download folder, for the
  // installer) nor the current directory. The import table holds KnownDLLs
  // only, so nothing was taken from there before this line either.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  return run();
}
