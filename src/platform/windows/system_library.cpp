#include "platform/windows/system_library.h"

namespace velunara::platform {

FARPROC systemProcedure(const wchar_t* library, const char* name) {
  // LOAD_LIBRARY_SEARCH_SYSTEM32: neither the program's folder nor the
  // current directory nor PATH is searched. Each call adds a reference that
  // is never released, which is what "loaded for the life of the process"
  // needs; callers look a procedure up once and keep it.
  const HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return GetProcAddress(module, name);
}

}  // namespace velunara::platform
