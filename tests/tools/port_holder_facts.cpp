// Tries an exclusive bind of 127.0.0.1 at the port in its first argument,
// as the installer does after a connector failed to start, looks up who
// holds the port and writes what it found to standard output as one JSON
// object:
// {"bindError":10048,"tableRead":true,"listenerFound":true,"pid":0,
//  "process":"notTried","sameUser":null,"cause":"unexplained"}.
// For the stories that check what Wine tells about a port held from
// outside the prefix. Exit code 0, or 2 on a bad command line.
#include <cstdio>
#include <cwchar>

#include "windows/port_taken.h"

namespace {

using velunara::platform::peerFacts;
using velunara::win::portTakenCause;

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

const char* causeName(portTakenCause c) {
  switch (c) {
    case portTakenCause::unexplained: return "unexplained";
    case portTakenCause::otherUser: return "otherUser";
    case portTakenCause::reserved: return "reserved";
  }
  return "?";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const unsigned long port = std::wcstoul(argv[1], nullptr, 10);
  if (port == 0 || port > 65535) return 2;
  const auto p = static_cast<std::uint16_t>(port);
  const int code = velunara::win::exclusiveBindError(p);
  const auto f = velunara::win::findPortHolder(p, code);
  std::printf(
      "{\"bindError\":%d,\"tableRead\":%s,\"listenerFound\":%s,\"pid\":%lu,\"process\":\"%s\","
      "\"sameUser\":%s,\"cause\":\"%s\"}\n",
      f.bindError, f.tableRead ? "true" : "false", f.listenerFound ? "true" : "false",
      static_cast<unsigned long>(f.pid), openName(f.process),
      f.sameUser ? (*f.sameUser ? "true" : "false") : "null",
      causeName(velunara::win::decidePortTaken(f)));
  return 0;
}
