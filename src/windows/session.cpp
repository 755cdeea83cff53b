/*
 * Asks Windows for the connect state of the current session and reduces it to a yes or no. The
 * query goes through two wtsapi32 procedures looked up at run time; a failed lookup or query
 * becomes nullopt, which counts as in use.
 */
#include "windows/session.h"

#include "platform/windows/system_library.h"

namespace velunara::app {

namespace {

// wtsapi32 is not a KnownDLL: never in the import table, only from System32.
struct wtsProcedures {
  decltype(&WTSQuerySessionInformationW) query = nullptr;
  decltype(&WTSFreeMemory) freeMemory = nullptr;
};

const wtsProcedures& wts() {
  static const wtsProcedures procs = [] {
    wtsProcedures p;
    p.query = platform::systemProcedureAs<decltype(p.query)>(L"wtsapi32.dll",
                                                              "WTSQuerySessionInformationW");
    p.freeMemory = platform::systemProcedureAs<decltype(p.freeMemory)>(L"wtsapi32.dll",
                                                                       "WTSFreeMemory");
    return p;
  }();
  return procs;
}

}  // namespace

std::optional<WTS_CONNECTSTATE_CLASS> ownSessionState() {
  const auto& p = wts();
  // Both are needed: without WTSFreeMemory the buffer that the query allocates could not be
  // released.
  if (p.query == nullptr || p.freeMemory == nullptr) return std::nullopt;
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!p.query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSConnectState, &buf, &bytes)) {
    return std::nullopt;
  }
  std::optional<WTS_CONNECTSTATE_CLASS> state;
  // The buffer is typed as a string, but for WTSConnectState it holds the enum value itself, so
  // the size is checked before the cast.
  if (buf != nullptr && bytes >= sizeof(WTS_CONNECTSTATE_CLASS)) {
    state = *reinterpret_cast<const WTS_CONNECTSTATE_CLASS*>(buf);
  }
  if (buf != nullptr) p.freeMemory(buf);
  return state;
}

bool sessionStateInUse(std::optional<WTS_CONNECTSTATE_CLASS> state) {
  if (!state) return true;
  return *state == WTSActive || *state == WTSShadow;
}

bool sessionInUse() { return sessionStateInUse(ownSessionState()); }

}  // namespace velunara::app
