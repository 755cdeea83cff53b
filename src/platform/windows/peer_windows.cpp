// The owner of a loopback connection's client on Windows: the TCP table
// names the process that owns the client's socket, and that process's
// token names its user and logon session. A round of lookups reads the
// table once for all its clients, opens each process they name once, and
// reads the table a second time only when it opened one.

#include <unordered_map>

#include "platform/platform.h"
#include "platform/windows/tcp_owners.h"

namespace velunara::platform {

namespace {

std::uint64_t keyOf(tcpEndpoint e) { return std::uint64_t{e.address} << 16 | e.port; }

// The process the table names for each connection's client, in order:
// the row whose local endpoint is the client's and whose remote one is the
// server's, all four values (the server's own side has them the other way
// round, and other clients share the server's endpoint).
std::vector<std::optional<std::uint32_t>> clientsProcesses(
    const std::vector<tcpOwnerRow>& rows, std::span<const tcpConnection> connections) {
  std::vector<std::optional<std::uint32_t>> pids(connections.size());
  // The clients by their endpoint: the table may hold thousands of rows,
  // and a round hundreds of clients.
  std::unordered_multimap<std::uint64_t, std::size_t> wanted;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    wanted.emplace(keyOf(connections[i].client), i);
  }
  for (const auto& row : rows) {
    const auto [from, to] = wanted.equal_range(keyOf(row.local));
    for (auto it = from; it != to; ++it) {
      const std::size_t i = it->second;
      if (!pids[i] && row.remote == connections[i].server) pids[i] = row.pid;
    }
  }
  return pids;
}

}  // namespace

std::vector<peerFacts> lookUpPeers(std::span<const tcpConnection> connections) {
  std::vector<peerFacts> facts(connections.size());
  const auto table = readTcpTable(tcpTableKind::connections);
  if (!table) return facts;
  const auto pids = clientsProcesses(*table, connections);

  // Each process once, however many of the round's connections it owns (a
  // browser opens several); held open until the second read.
  std::unordered_map<std::uint32_t, processOwner> owners;
  bool held = false;
  using open = peerFacts::openResult;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    peerFacts& f = facts[i];
    f.tableRead = true;
    if (!pids[i]) continue;
    f.rowFound = true;
    f.pid = *pids[i];
    if (systemProcessId(f.pid)) continue;
    auto it = owners.find(f.pid);
    if (it == owners.end()) it = owners.emplace(f.pid, queryOwner(f.pid)).first;
    const processOwner& owner = it->second;
    f.process = owner.process;
    f.sameUser = owner.sameUser;
    f.sameSession = owner.sameSession;
    held = held || owner.process == open::opened || owner.process == open::denied;
  }
  if (!held) return facts;

  // A client may have ended after the first read and its id gone to
  // another process before the open. With the process held open, its id
  // stays its own; a denied one was alive a moment ago. Either way the
  // table must still give the client's socket to the same id.
  const auto again = readTcpTable(tcpTableKind::connections);
  if (!again) return facts;
  const auto still = clientsProcesses(*again, connections);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    peerFacts& f = facts[i];
    if (f.process == open::opened || f.process == open::denied) {
      f.rowUnchanged = still[i] && *still[i] == f.pid;
    }
  }
  return facts;
}

}  // namespace velunara::platform
