// The system's table of IPv4 TCP sockets with the process that owns each,
// and what this program may learn about such a process's owner. Used for
// each connection's client, and for whoever holds the connector's port
// when its bind fails.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/base_windows.h"

namespace velunara::platform {

// One socket of the table, addresses and ports in host byte order.
struct tcpOwnerRow {
  tcpEndpoint local;
  tcpEndpoint remote;
  std::uint32_t state = 0;  // MIB_TCP_STATE_*
  std::uint32_t pid = 0;    // the owning process, as the table names it
};

enum class tcpTableKind {
  connections,  // every socket that is not listening
  listeners,    // listening sockets only
};

// The whole table of `kind`; nullopt when the system does not give it.
// Copies every row of the machine (tens of milliseconds with thousands of
// sockets): never on a thread that others wait on.
std::optional<std::vector<tcpOwnerRow>> readTcpTable(tcpTableKind kind);

// Ids that the table gives sockets without a process of their own: 0, the
// idle process (connections in TIME_WAIT; under Wine, every socket of a
// program outside the prefix), and 4, the system process (sockets of
// drivers such as http.sys). Such a process is never opened: it tells
// nothing about who made the socket.
inline bool systemProcessId(std::uint32_t pid) { return pid == 0 || pid == 4; }

// What opening a process for querying told about its owner.
struct processOwner {
  peerFacts::openResult process = peerFacts::openResult::notTried;
  // Compared with this program's own user and logon session; unset when
  // either side could not be read.
  std::optional<bool> sameUser;
  std::optional<bool> sameSession;
  // The process, when it could be opened: while this handle is open its id
  // is not given to another process.
  win::handle held;
};

// Opens process `pid` with the least right that lets its token be read
// (PROCESS_QUERY_LIMITED_INFORMATION) and compares the token's user and
// session with this program's.
processOwner queryOwner(std::uint32_t pid);

}  // namespace velunara::platform
