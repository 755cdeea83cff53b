// The owner of a loopback connection's client on Linux: /proc/net/tcp names
// the user that owns each socket, so no process has to be found.

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace velunara::platform {

namespace {

// One endpoint of /proc/net/tcp, "0100007F:BA78": the address as the
// kernel holds it (network byte order, printed as a native integer), then
// the port in host order.
bool parseEndpoint(const char* text, tcpEndpoint& out) {
  unsigned address = 0;
  unsigned port = 0;
  if (std::sscanf(text, "%8X:%4X", &address, &port) != 2) return false;
  out.address = ntohl(address);
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

}  // namespace

peerFacts lookUpPeer(tcpEndpoint server, tcpEndpoint client) {
  peerFacts facts;
  std::FILE* table = std::fopen("/proc/net/tcp", "re");
  if (!table) return facts;
  facts.tableRead = true;

  char line[512];
  // The first line names the columns.
  bool ok = std::fgets(line, sizeof line, table) != nullptr;
  while (ok && std::fgets(line, sizeof line, table)) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when
    //  retrnsmt   uid  timeout inode"
    char local[32], remote[32];
    unsigned state = 0;
    unsigned long uid = 0;
    if (std::sscanf(line, " %*u: %31s %31s %X %*x:%*x %*x:%*x %*x %lu", local, remote, &state,
                    &uid) != 4) {
      continue;
    }
    tcpEndpoint l, r;
    if (!parseEndpoint(local, l) || !parseEndpoint(remote, r)) continue;
    // The client's side: its own endpoint local, ours remote.
    if (l == client && r == server) {
      facts.rowFound = true;
      facts.process = peerFacts::openResult::byTable;
      facts.sameUser = uid == static_cast<unsigned long>(geteuid());
      // One session for every program of a user here.
      facts.sameSession = true;
      facts.rowUnchanged = true;
      break;
    }
  }
  std::fclose(table);
  return facts;
}

}  // namespace velunara::platform
