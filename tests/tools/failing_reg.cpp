// Stands in for the system's reg.exe (a test puts it in its place): appends
// its command line to reg-calls.txt beside itself and exits with 5.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 5;
  std::wstring log(self, n);
  log = log.substr(0, log.find_last_of(L"\\/") + 1) + L"reg-calls.txt";
  const HANDLE f = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    std::wstring line = GetCommandLineW();
    line += L"\r\n";
    DWORD written = 0;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written,
              nullptr);
    CloseHandle(f);
  }
  return 5;
}
