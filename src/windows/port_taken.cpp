#include "windows/port_taken.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include "core/app_layout.h"
#include "platform/windows/tcp_owners.h"

namespace velunara::app {

static_assert(listenPort == 47736, "the sentences name the port");

namespace {

// The sentence of a cause; an unexplained one keeps the caller's own.
std::string_view textOf(portTakenCause cause, std::string_view unexplained) {
  switch (cause) {
    case portTakenCause::otherUser:
      return portOfOtherUserText;
    case portTakenCause::reserved:
      return portReservedText;
    case portTakenCause::unexplained:
      break;
  }
  return unexplained;
}

}  // namespace

portTakenCause decidePortTaken(const portHolderFacts& f) {
  using open = platform::peerFacts::openResult;
  if (f.listenerFound) {
    // The idle and the system process stand for sockets without a program
    // of their own (a driver such as http.sys): nobody to name.
    if (platform::systemProcessId(f.pid)) return portTakenCause::unexplained;
    if (f.process == open::denied) return portTakenCause::otherUser;
    if (f.process == open::opened && f.sameUser.has_value() && !*f.sameUser) {
      return portTakenCause::otherUser;
    }
    return portTakenCause::unexplained;
  }
  // Without the table, "no listener" is not known.
  if (f.tableRead && f.bindError == WSAEACCES) return portTakenCause::reserved;
  return portTakenCause::unexplained;
}

portHolderFacts findPortHolder(std::uint16_t port, int bindError) {
  portHolderFacts f;
  f.bindError = bindError;
  const auto table = platform::readTcpTable(platform::tcpTableKind::listeners);
  if (!table) return f;
  f.tableRead = true;
  for (const auto& row : *table) {
    // A listener on every address holds 127.0.0.1's port too.
    const bool ours = row.local.port == port &&
                      (row.local.address == INADDR_LOOPBACK || row.local.address == INADDR_ANY);
    if (!ours || row.state != MIB_TCP_STATE_LISTEN) continue;
    // One that names a program is worth more than one that names none.
    if (f.listenerFound && !platform::systemProcessId(f.pid)) continue;
    f.listenerFound = true;
    f.pid = row.pid;
  }
  if (!f.listenerFound || platform::systemProcessId(f.pid)) return f;
  const auto owner = platform::queryOwner(f.pid);
  f.process = owner.process;
  f.sameUser = owner.sameUser;
  return f;
}

std::string_view bindFailureText(std::uint16_t port, int bindError) {
  return textOf(decidePortTaken(findPortHolder(port, bindError)), portTakenText);
}

int exclusiveBindError(std::uint16_t port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  int code = 0;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    // The connector's own policy, so that the bind meets what the
    // connector's met.
    platform::makeNonInheritable(s);
    if (!platform::setListenerAddressPolicy(s)) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        code = WSAGetLastError();
      }
    }
    closesocket(s);
  }
  WSACleanup();
  return code;
}

std::string_view notStartedTextFor(std::uint16_t port) {
  // The connector that failed to bind kept its error code to itself, so
  // the installer learns it the same way: a bind of its own, closed at
  // once, and never listening. It is made only after the connector has had
  // its five seconds to start, so it cannot take the port from one that is
  // merely slow, save for the instant it lasts.
  const int code = exclusiveBindError(port);
  if (code == 0) return notStartedText;
  return textOf(decidePortTaken(findPortHolder(port, code)), notStartedText);
}

}  // namespace velunara::app
