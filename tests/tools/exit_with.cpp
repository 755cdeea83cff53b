// Ends with the exit code written in decimal as its last argument (64 when
// there is none), whatever comes before it, so that it can stand in for the
// probe child: `exit_with.exe --verificar-fonte "" 2` ends with 2.
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  return static_cast<int>(std::wcstoul(argv[argc - 1], nullptr, 10));
}
