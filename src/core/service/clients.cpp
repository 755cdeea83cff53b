#include "core/service/clients.h"

namespace velunara {

peerVerdict decidePeer(const platform::peerFacts& f) {
  using open = platform::peerFacts::openResult;
  if (!f.tableRead || !f.rowFound) return peerVerdict::unknown;

  switch (f.process) {
    case open::byTable:
      break;
    case open::opened:
    case open::denied:
      // Process ids 0 and 4 are the idle and the system process: the
      // table names them for sockets whose owner it does not know.
      if (f.pid == 0 || f.pid == 4) return peerVerdict::unknown;
      // Without the second read naming the same process, the id may
      // belong to a process that took it after the client ended.
      if (!f.rowUnchanged) return peerVerdict::unknown;
      if (f.process == open::denied) return peerVerdict::otherAccount;
      break;
    case open::notTried:
    case open::gone:
    case open::failed:
      return peerVerdict::unknown;
  }

  if (!f.sameUser) return peerVerdict::unknown;
  if (!*f.sameUser) return peerVerdict::otherAccount;
  if (!f.sameSession) return peerVerdict::unknown;
  if (!*f.sameSession) return peerVerdict::otherSession;
  return peerVerdict::allow;
}

std::vector<peerVerdict> lookUpClients(std::span<const platform::tcpConnection> connections) {
  std::vector<peerVerdict> verdicts;
  verdicts.reserve(connections.size());
  for (const auto& facts : platform::lookUpPeers(connections)) {
    verdicts.push_back(decidePeer(facts));
  }
  return verdicts;
}

}  // namespace velunara
