// Listens on 127.0.0.1 at the port in its first argument, accepts one
// connection (waiting at most 60 s), looks up its client as the connector
// does and writes what it found to standard output as one JSON object:
// {"tableRead":true,"rowFound":true,"pid":0,"process":"notTried",
//  "sameUser":null,"sameSession":null,"rowUnchanged":false,"verdict":"unknown"}.
// For the stories that check what Wine tells about clients outside the
// prefix. Exit code 0 when it wrote the facts, 1 when no connection came,
// 2 on a bad command line.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "core/http/peer.h"
#include "platform/platform.h"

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

const char* verdictName(velunara::http::peerVerdict v) {
  switch (v) {
    case velunara::http::peerVerdict::allow: return "allow";
    case velunara::http::peerVerdict::otherSession: return "otherSession";
    case velunara::http::peerVerdict::otherAccount: return "otherAccount";
    case velunara::http::peerVerdict::unknown: return "unknown";
  }
  return "?";
}

const char* flag(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "null"; }

tcpEndpoint endpointOf(const sockaddr_in& a) { return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)}; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const unsigned long port = std::wcstoul(argv[1], nullptr, 10);
  if (port == 0 || port > 65535) return 2;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  const SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (l == INVALID_SOCKET || bind(l, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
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
  int n1 = sizeof local, n2 = sizeof remote;
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &n1);
  getpeername(s, reinterpret_cast<sockaddr*>(&remote), &n2);
  const peerFacts f = velunara::platform::lookUpPeer(endpointOf(local), endpointOf(remote));
  std::printf(
      "{\"tableRead\":%s,\"rowFound\":%s,\"pid\":%lu,\"process\":\"%s\",\"sameUser\":%s,"
      "\"sameSession\":%s,\"rowUnchanged\":%s,\"verdict\":\"%s\"}\n",
      f.tableRead ? "true" : "false", f.rowFound ? "true" : "false",
      static_cast<unsigned long>(f.pid), openName(f.process), flag(f.sameUser),
      flag(f.sameSession), f.rowUnchanged ? "true" : "false",
      verdictName(velunara::http::decidePeer(f)));
  std::fflush(stdout);
  closesocket(s);
  closesocket(l);
  WSACleanup();
  return 0;
}
