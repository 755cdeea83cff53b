// Who is on the other end of a connection. The loopback port belongs to the
// whole machine, so with several Windows users signed in (fast user
// switching, Remote Desktop) another user's browser can reach this user's
// connector. The server looks up each connection's client once, before its
// first request is handed over, and the request carries the verdict.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "platform/platform.h"

namespace velunara::http {

enum class peerVerdict {
  allow,         // the connector's own user, in its own session
  otherSession,  // the connector's own user, in another logon session
  otherAccount,  // another account, or a process we may not look into
  unknown,       // not found out: treated as allowed
};

// Whether a request with this verdict may be served as the connector's own
// user's. Only evidence refuses: a client that cannot be looked up is let
// through, because a false refusal locks a user out of her own fonts.
inline bool refused(peerVerdict v) {
  return v == peerVerdict::otherSession || v == peerVerdict::otherAccount;
}

// The verdict that the facts support.
peerVerdict decidePeer(const platform::peerFacts& f);

// Looks up the clients of `connections` and decides, one verdict each, in
// order; runs on the server's lookup thread.
using peerCheck =
    std::function<std::vector<peerVerdict>(std::span<const platform::tcpConnection> connections)>;

// The system's lookup (platform::lookUpPeers) and decidePeer.
std::vector<peerVerdict> checkPeerOwners(std::span<const platform::tcpConnection> connections);

}  // namespace velunara::http
