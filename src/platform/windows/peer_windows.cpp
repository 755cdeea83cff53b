// The owner of a loopback connection's client on Windows: the TCP table
// names the process that owns the client's socket, and that process's
// token names its user and logon session.

#include "platform/platform.h"
#include "platform/windows/tcp_owners.h"

namespace velunara::platform {

namespace {

// The process the table names for the client's side of the connection:
// the row whose local endpoint is the client's and whose remote one is the
// server's, all four values (the server's own side has them the other way
// round, and other clients share the server's endpoint).
std::optional<std::uint32_t> clientsProcess(const std::vector<tcpOwnerRow>& rows,
                                            tcpEndpoint server, tcpEndpoint client) {
  for (const auto& row : rows) {
    if (row.local == client && row.remote == server) return row.pid;
  }
  return std::nullopt;
}

}  // namespace

peerFacts lookUpPeer(tcpEndpoint server, tcpEndpoint client) {
  peerFacts facts;
  const auto table = readTcpTable(tcpTableKind::connections);
  if (!table) return facts;
  facts.tableRead = true;
  const auto pid = clientsProcess(*table, server, client);
  if (!pid) return facts;
  facts.rowFound = true;
  facts.pid = *pid;
  if (systemProcessId(*pid)) return facts;

  const processOwner owner = queryOwner(*pid);
  facts.process = owner.process;
  facts.sameUser = owner.sameUser;
  facts.sameSession = owner.sameSession;
  using open = peerFacts::openResult;
  if (owner.process == open::opened || owner.process == open::denied) {
    // The client may have ended after the first read and its id gone to
    // another process before the open. With the process held open, its id
    // stays its own; a denied one was alive a moment ago. Either way the
    // table must still give the client's socket to the same id.
    const auto again = readTcpTable(tcpTableKind::connections);
    if (again) {
      const auto still = clientsProcess(*again, server, client);
      facts.rowUnchanged = still && *still == *pid;
    }
  }
  return facts;
}

}  // namespace velunara::platform
