// Who is on the other end of a connection. The loopback port belongs to the
// whole machine, so with several Windows users signed in (fast user
// switching, Remote Desktop) another user's browser can reach this user's
// connector. The serving role has the HTTP server look up each
// connection's client once, before its first request (lookUpClients), and
// the gate is given the verdict with every request of the connection.
#pragma once

#include <span>
#include <vector>

#include "platform/platform.h"

namespace velunara {

enum class peerVerdict {
  allow,         // the connector's own user, in its own session
  otherSession,  // the connector's own user, in another logon session
  otherAccount,  // another account, or a process we may not look into
  unknown,       // not found out: treated as allowed
};

// Whether a client with this verdict is refused (421) rather than served as
// the connector's own user's. Only evidence refuses: a client that cannot be looked up is let
// through, because a false refusal locks a user out of her own fonts.
inline bool refused(peerVerdict v) {
  return v == peerVerdict::otherSession || v == peerVerdict::otherAccount;
}

// The verdict that the facts support.
peerVerdict decidePeer(const platform::peerFacts& f);

// The verdicts on the clients of `connections`, one each, in order: the
// system's lookup (platform::lookUpPeers, one read of its tables for all of
// them) and decidePeer. Reads system-wide tables: never on a thread that
// others wait on (the HTTP server calls it on a thread of its own, see
// http::perConnection).
std::vector<peerVerdict> lookUpClients(std::span<const platform::tcpConnection> connections);

}  // namespace velunara
