// The two ways Linux names the owner of a connection's client; lookUpPeers
// asks sock_diag first and reads the table, once, only for the clients it
// got no answer for.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "platform/platform.h"

namespace velunara::platform::posix {

// The kernel's answer for the client's socket; nullopt when sock_diag gave
// none (no netlink, no diagnostics module, or an error).
std::optional<peerFacts> askSockDiag(tcpEndpoint server, tcpEndpoint client);

// The clients' rows in a table laid out as /proc/net/tcp at `path`, read
// once for all of `connections`, one set of facts each, in order.
std::vector<peerFacts> readProcTable(std::span<const tcpConnection> connections,
                                     const char* path);
// The same for one client.
peerFacts readProcTable(tcpEndpoint server, tcpEndpoint client, const char* path);

}  // namespace velunara::platform::posix
