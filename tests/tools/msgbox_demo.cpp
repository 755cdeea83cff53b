// Shows message boxes the way the connector does, so that the end-to-end rig
// (finding a box, answering it, reading its text) can be proven without the
// connector itself.
//
//   msgbox_demo.exe [--ok] TEXT...
//
// One box per TEXT, in order, each with the connector's caption. Without
// --ok a box has Yes and No and the question icon; with --ok it has one OK
// button and the information icon. The exit code is what the last box
// returned (IDOK 1, IDCANCEL 2, IDYES 6, IDNO 7), 0 when MessageBoxW failed,
// and 64 for a command line without any text.
#include <windows.h>

#include <cwchar>

namespace {

constexpr wchar_t caption[] = L"Velunara \u2022 Conector de fontes";

}  // namespace

int wmain(int argc, wchar_t** argv) {
  UINT flags = MB_YESNO | MB_ICONQUESTION;
  int first = 1;
  if (argc > 1 && std::wcscmp(argv[1], L"--ok") == 0) {
    flags = MB_OK | MB_ICONINFORMATION;
    first = 2;
  }
  if (first >= argc) return 64;
  int result = 0;
  for (int i = first; i < argc; ++i) {
    result = MessageBoxW(nullptr, argv[i], caption, flags | MB_SETFOREGROUND);
  }
  return result;
}
