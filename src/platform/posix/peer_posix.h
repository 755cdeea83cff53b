// The two ways Linux names the owner of a connection's client; lookUpPeer
// asks sock_diag first and reads the table only where it gets no answer.
#pragma once

#include <optional>

#include "platform/platform.h"

namespace velunara::platform::posix {

// The kernel's answer for the client's socket; nullopt when sock_diag gave
// none (no netlink, no diagnostics module, or an error).
std::optional<peerFacts> askSockDiag(tcpEndpoint server, tcpEndpoint client);

// The client's row in a table laid out as /proc/net/tcp at `path`.
peerFacts readProcTable(tcpEndpoint server, tcpEndpoint client, const char* path);

}  // namespace velunara::platform::posix
