// The listener's socket settings on Windows.

#include <winsock2.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/base_windows.h"

namespace velunara::platform {


error setListenerAddressPolicy(std::uintptr_t socket) {
  // Exclusive use, and never SO_REUSEADDR: with it, another program could
  // bind the same address and port beside the connector and take its
  // requests.
  const BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return win::systemError(static_cast<DWORD>(WSAGetLastError()));
  }
  return {};
}

void makeNonInheritable(std::uintptr_t socket) {
  // Children such as the probe must not hold the listener or a client's
  // connection open after the connector closes them.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace velunara::platform
