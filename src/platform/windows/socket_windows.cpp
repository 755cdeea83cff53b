// The listener's socket settings on Windows.

#include <winsock2.h>
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace velunara::platform {

namespace {
// The system's own description of a Winsock error, as UTF-8.
error socketError(int code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    DWORD len = n;
    while (len > 0 && (text[len - 1] == L'\r' || text[len - 1] == L'\n' || text[len - 1] == L' ')) {
      --len;
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0,
                                         nullptr, nullptr);
    if (size > 0) {
      out.resize(static_cast<std::size_t>(size));
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), out.data(), size, nullptr,
                          nullptr);
    }
  }
  if (text != nullptr) LocalFree(text);
  if (out.empty()) out = "Winsock error " + std::to_string(code);
  return error::make(out);
}
}  // namespace

error setListenerAddressPolicy(std::uintptr_t socket) {
  // Exclusive use, and never SO_REUSEADDR: with it, another program could
  // bind the same address and port beside the connector and take its
  // requests.
  const BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return socketError(WSAGetLastError());
  }
  return {};
}

void makeNonInheritable(std::uintptr_t socket) {
  // Children such as the probe must not hold the listener or a client's
  // connection open after the connector closes them.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace velunara::platform
