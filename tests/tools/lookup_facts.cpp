// What the connector's lookups find out, written to standard output as one
// JSON object, for the stories that check what Wine tells about programs
// outside the prefix.
//
//   lookup_facts client PORT   listens on 127.0.0.1:PORT, accepts one
//       connection (waiting at most 60 s) and looks up its client as the
//       connector does: {"tableRead":true,"rowFound":true,"pid":0,
//       "process":"notTried","sameUser":null,"sameSession":null,
//       "rowUnchanged":false,"verdict":"unknown"}
//   lookup_facts holder PORT   tries an exclusive bind of 127.0.0.1:PORT,
//       as the installer does after a connector failed to start, and looks
//       up who holds the port: {"bindError":10048,"tableRead":true,
//       "listenerFound":true,"pid":0,"process":"notTried","sameUser":null,
//       "cause":"unexplained"}
//
// Exit code 0 when it wrote the facts, 1 when no connection came, 2 on a
// bad command line.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string_view>

#include "core/service/clients.h"
#include "platform/platform.h"
#include "windows/port_taken.h"

namespace {

using velunara::platform::peerFacts;
using velunara::platform::tcpEndpoint;

const char* openName(peerFacts::openResult r) {
  switch (r) {
    case peerFacts::openResult::notTried: return "notTried";
    case peerFacts::openResult::byTable: return "byTable";
    case peerFacts::openResult::opened: return "opened";
    case peerFacts::openResult::denied: return "denied";
    case peerFacts::openResult::gone: return "gone";
    case peerFacts::openResult::failed: return "failed";
  }
  return "?";
}

const char* verdictName(velunara::peerVerdict v) {
  switch (v) {
    case velunara::peerVerdict::allow: return "allow";
    case velunara::peerVerdict::otherSession: return "otherSession";
    case velunara::peerVerdict::otherAccount: return "otherAccount";
    case velunara::peerVerdict::unknown: return "unknown";
  }
  return "?";
}

const char* causeName(velunara::app::portTakenCause c) {
  switch (c) {
    case velunara::app::portTakenCause::unexplained: return "unexplained";
    case velunara::app::portTakenCause::otherUser: return "otherUser";
    case velunara::app::portTakenCause::reserved: return "reserved";
  }
  return "?";
}

const char* flag(bool b) { return b ? "true" : "false"; }
const char* flag(const std::optional<bool>& b) { return b ? flag(*b) : "null"; }

tcpEndpoint endpointOf(const sockaddr_in& a) {
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

int client(std::uint16_t port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  const SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (l == INVALID_SOCKET ||
      bind(l, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(l, 1) != 0) {
    return 1;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(l, &readable);
  timeval limit{60, 0};
  if (select(0, &readable, nullptr, nullptr, &limit) != 1) return 1;
  const SOCKET s = accept(l, nullptr, nullptr);
  if (s == INVALID_SOCKET) return 1;
  sockaddr_in local{}, remote{};
  int localSize = sizeof local, remoteSize = sizeof remote;
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &localSize);
  getpeername(s, reinterpret_cast<sockaddr*>(&remote), &remoteSize);
  const peerFacts f = velunara::platform::lookUpPeer(endpointOf(local), endpointOf(remote));
  std::printf(
      "{\"tableRead\":%s,\"rowFound\":%s,\"pid\":%lu,\"process\":\"%s\",\"sameUser\":%s,"
      "\"sameSession\":%s,\"rowUnchanged\":%s,\"verdict\":\"%s\"}\n",
      flag(f.tableRead), flag(f.rowFound), static_cast<unsigned long>(f.pid),
      openName(f.process), flag(f.sameUser), flag(f.sameSession), flag(f.rowUnchanged),
      verdictName(velunara::decidePeer(f)));
  closesocket(s);
  closesocket(l);
  WSACleanup();
  return 0;
}

int holder(std::uint16_t port) {
  const int code = velunara::app::exclusiveBindError(port);
  const auto f = velunara::app::findPortHolder(port, code);
  std::printf(
      "{\"bindError\":%d,\"tableRead\":%s,\"listenerFound\":%s,\"pid\":%lu,\"process\":\"%s\","
      "\"sameUser\":%s,\"cause\":\"%s\"}\n",
      f.bindError, flag(f.tableRead), flag(f.listenerFound), static_cast<unsigned long>(f.pid),
      openName(f.process), flag(f.sameUser), causeName(velunara::app::decidePortTaken(f)));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring_view mode = argv[1];
  const unsigned long port = std::wcstoul(argv[2], nullptr, 10);
  if (port == 0 || port > 65535) return 2;
  const auto p = static_cast<std::uint16_t>(port);
  if (mode == L"client") return client(p);
  if (mode == L"holder") return holder(p);
  return 2;
}
