// The owner of a loopback connection's client on Linux. The kernel names
// the user that owns each socket, so no process has to be found: it is
// asked for each client's socket through sock_diag, which costs tens of
// microseconds whatever the number of connections; /proc/net/tcp, which
// walks every socket of the system (about a millisecond even with few), is
// read only where sock_diag is not to be had, once for every client of the
// round that it did not answer.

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
#include <unordered_map>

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

// A netlink socket asked about one client socket after another: one
// round's lookups share it.
class sockDiagSocket {
 public:
  sockDiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ < 0) return;
    // The kernel answers at once; the bound only guards against a kernel
    // that never does.
    const timeval limit{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~sockDiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  sockDiagSocket(const sockDiagSocket&) = delete;
  sockDiagSocket& operator=(const sockDiagSocket&) = delete;

  // The kernel's answer for the client's socket; nullopt when it gave none.
  // After a failure the socket is not asked again: an answer that comes late
  // would be taken for the next question's.
  std::optional<peerFacts> ask(tcpEndpoint server, tcpEndpoint client) {
    if (fd_ < 0) return std::nullopt;
    auto answer = exchange(server, client);
    if (!answer) {
      ::close(fd_);
      fd_ = -1;
    }
    return answer;
  }

 private:
  std::optional<peerFacts> exchange(tcpEndpoint server, tcpEndpoint client) {
    struct {
      nlmsghdr head;
      inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.head.nlmsg_seq = ++seq_;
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
    if (::sendto(fd_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
      return std::nullopt;
    }

    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq_) return std::nullopt;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        peerFacts none;
        none.tableRead = true;
        // No such socket: the client has gone. Anything else: not answered.
        if (e->error == -ENOENT) return none;
        return std::nullopt;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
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

  int fd_;
  std::uint32_t seq_ = 0;
};

}  // namespace

std::optional<peerFacts> askSockDiag(tcpEndpoint server, tcpEndpoint client) {
  return sockDiagSocket().ask(server, client);
}

std::vector<peerFacts> readProcTable(std::span<const tcpConnection> connections,
                                     const char* path) {
  std::vector<peerFacts> facts(connections.size());
  std::FILE* table = std::fopen(path, "re");
  if (!table) return facts;
  scopeExit closeTable([table] { std::fclose(table); });

  char line[512];
  // The first line names the columns.
  if (!std::fgets(line, sizeof line, table)) return facts;
  for (auto& f : facts) f.tableRead = true;
  // The clients by their endpoint: a burst may bring hundreds, and the
  // table may hold thousands of rows.
  std::unordered_multimap<std::uint64_t, std::size_t> wanted;
  auto key = [](tcpEndpoint e) { return std::uint64_t{e.address} << 16 | e.port; };
  for (std::size_t i = 0; i < connections.size(); ++i) wanted.emplace(key(connections[i].client), i);
  std::size_t left = connections.size();
  while (left > 0 && std::fgets(line, sizeof line, table)) {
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
    const auto [from, to] = wanted.equal_range(key(l));
    for (auto it = from; it != to; ++it) {
      const std::size_t i = it->second;
      if (!facts[i].rowFound && r == connections[i].server) {
        facts[i] = ownedBy(uid);
        --left;
      }
    }
  }
  return facts;
}

peerFacts readProcTable(tcpEndpoint server, tcpEndpoint client, const char* path) {
  const tcpConnection one{server, client};
  return readProcTable({&one, 1}, path).front();
}

}  // namespace posix

std::vector<peerFacts> lookUpPeers(std::span<const tcpConnection> connections) {
  std::vector<peerFacts> facts(connections.size());
  std::vector<tcpConnection> unanswered;
  std::vector<std::size_t> where;
  posix::sockDiagSocket diag;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (auto answered = diag.ask(connections[i].server, connections[i].client)) {
      facts[i] = *answered;
    } else {
      unanswered.push_back(connections[i]);
      where.push_back(i);
    }
  }
  if (unanswered.empty()) return facts;
  const auto fromTable = posix::readProcTable(unanswered, "/proc/net/tcp");
  for (std::size_t k = 0; k < where.size(); ++k) facts[where[k]] = fromTable[k];
  return facts;
}

}  // namespace velunara::platform
