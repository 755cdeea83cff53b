// Procedures of system DLLs that are not KnownDLLs (bcrypt, mswsock, ...).
//
// Windows looks for a DLL that is not a KnownDLL first in the folder of the
// program. The installer runs from the browser's download folder, where a
// hostile page may have left a DLL of the same name; so such DLLs are never
// in the import table and are loaded here from System32 only.
#pragma once

#include <windows.h>

namespace velunara::platform {

// `name` of the System32 DLL `library`; nullptr (with GetLastError set) when
// either is missing. The DLL stays loaded for the life of the process.
FARPROC systemProcedure(const wchar_t* library, const char* name);

// The same, as a pointer of the procedure's own type (decltype(&Procedure)).
template <class F>
F systemProcedureAs(const wchar_t* library, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(systemProcedure(library, name)));
}

}  // namespace velunara::platform
