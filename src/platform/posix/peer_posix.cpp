// The owner of a loopback connection's client on Linux. The kernel names
// the user that owns each socket, so no process has to be found: it is
// asked for the one socket through sock_diag, which costs tens of
// microseconds whatever the number of connections; /proc/net/tcp, which
// walks every socket of the system (about a millisecond even with few), is
// read only where sock_diag is not to be had.

#include "platform/posix/peer_posix.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/scope_exit.h"

namespace velunara::platform {

namespace posix {

namespace {

// The facts of a found client socket owned by `uid`.
peerFacts ownedBy(unsigned long uid) {
  peerFacts facts;
  facts.tableRead = true;
  facts.rowFound = true;
  facts.process = peerFacts::openResult::byTable;
  facts.sameUser = uid == static_cast<unsigned long>(geteuid());
  // One session for every program of a user here.
  facts.sameSession = true;
  // The kernel's answer names the socket itself, not a process id that
  // could have been handed on.
  facts.rowUnchanged = true;
  return facts;
}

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

std::optional<peerFacts> askSockDiag(tcpEndpoint server, tcpEndpoint client) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  scopeExit closeSocket([fd] { ::close(fd); });
  // The kernel answers at once; the bound only guards against a kernel
  // that never does.
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  // The client's socket: its own endpoint is the source, ours the
  // destination.
  ask.req.id.idiag_sport = htons(client.port);
  ask.req.id.idiag_dport = htons(server.port);
  ask.req.id.idiag_src[0] = htonl(client.address);
  ask.req.id.idiag_dst[0] = htonl(server.address);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }

  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      peerFacts none;
      none.tableRead = true;
      // No such socket: the client has gone. Anything else: not answered.
      if (e->error == -ENOENT) return none;
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel's lookup falls back to a listener on the same port: only
    // the connection itself counts.
    if (ntohs(m->id.idiag_sport) != client.port || ntohs(m->id.idiag_dport) != server.port ||
        ntohl(m->id.idiag_src[0]) != client.address ||
        ntohl(m->id.idiag_dst[0]) != server.address) {
      peerFacts none;
      none.tableRead = true;
      return none;
    }
    return ownedBy(m->idiag_uid);
  }
  return std::nullopt;
}

peerFacts readProcTable(tcpEndpoint server, tcpEndpoint client, const char* path) {
  peerFacts facts;
  std::FILE* table = std::fopen(path, "re");
  if (!table) return facts;

  char line[512];
  // The first line names the columns.
  bool ok = std::fgets(line, sizeof line, table) != nullptr;
  facts.tableRead = ok;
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
      facts = ownedBy(uid);
      break;
    }
  }
  std::fclose(table);
  return facts;
}

}  // namespace posix

peerFacts lookUpPeer(tcpEndpoint server, tcpEndpoint client) {
  if (auto answered = posix::askSockDiag(server, client)) return *answered;
  return posix::readProcTable(server, client, "/proc/net/tcp");
}

}  // namespace velunara::platform
