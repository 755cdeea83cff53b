// Both of Linux's ways to name a client's owner: the kernel's answer for
// one socket, and the connection table, on real connections and on a
// table written by the test.
#include "platform/posix/peer_posix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace velunara::platform {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

tcpEndpoint endpointOf(const tcp::endpoint& e) {
  return {e.address().to_v4().to_uint(), e.port()};
}

// Holds both ends of one loopback connection in this process, so the client's owner is known to be
// the test's own user. The io_context is declared first because the sockets refer to it and must
// be destroyed before it.
struct connectionPair {
  net::io_context ioc;
  // Port 0 lets the kernel choose a free port, so tests cannot collide on a fixed one.
  tcp::acceptor listener{ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)};
  tcp::socket client{ioc};
  tcp::socket accepted{ioc};
  connectionPair() {
    // Connecting before accepting works on one thread: the kernel finishes the handshake for a
    // listening socket and queues the connection until accept() takes it.
    client.connect(listener.local_endpoint());
    accepted = listener.accept();
  }
  // Both endpoints are read from the accepted socket, which is how a server sees its client.
  tcpEndpoint server() const { return endpointOf(accepted.local_endpoint()); }
  tcpEndpoint peer() const { return endpointOf(accepted.remote_endpoint()); }
};

TEST(PeerPosix, BothWaysFindThisProcessesConnection) {
  connectionPair c;
  const auto diag = posix::askSockDiag(c.server(), c.peer());
  ASSERT_TRUE(diag) << "sock_diag gave no answer on this machine";
  const auto table = posix::readProcTable(c.server(), c.peer(), "/proc/net/tcp");
  for (const auto& [way, f] : {std::pair{"sock_diag", *diag}, std::pair{"table", table}}) {
    EXPECT_TRUE(f.tableRead) << way;
    EXPECT_TRUE(f.rowFound) << way;
    EXPECT_EQ(f.process, peerFacts::openResult::byTable) << way;
    EXPECT_EQ(f.sameUser, std::optional<bool>(true)) << way;
    EXPECT_EQ(f.sameSession, std::optional<bool>(true)) << way;
  }

  // Not the connection: another client port, or a listener's.
  tcpEndpoint nobody = c.peer();
  // Port 1, or 2 if the client itself has 1, so the result always differs from the real client
  // port.
  nobody.port = static_cast<std::uint16_t>(nobody.port == 1 ? 2 : 1);
  for (const auto& [what, server, client] :
       {std::tuple{"unused client port", c.server(), nobody},
        // The kernel's lookup falls back to a listener of that port.
        std::tuple{"a listener's port as the client's", nobody,
                   endpointOf(c.listener.local_endpoint())}}) {
    // An answer must still come back here: tableRead true with rowFound false means "looked and
    // found nothing", which differs from a lookup that failed.
    const auto d = posix::askSockDiag(server, client);
    ASSERT_TRUE(d) << what;
    EXPECT_TRUE(d->tableRead) << what;
    EXPECT_FALSE(d->rowFound) << what;
  }
  EXPECT_FALSE(posix::readProcTable(c.server(), nobody, "/proc/net/tcp").rowFound);
}

TEST(PeerPosix, ReadsTheOwnerFromTheTable) {
  testing::tempDir tmp;
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // 127.0.0.1:47736 is 0100007F:BA78; the client 127.0.0.1:50000 is 0100007F:C350.
  auto row = [](const char* local, const char* remote, unsigned long uid) {
    // The uid is the eighth field when split at spaces. The row describes the client's own socket,
    // so `local` is the client and `remote` the server.
    return "   0: " + std::string(local) + " " + remote +
           " 01 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
           "        0 12345 1 0000000000000000 20 4 30 10 -1\n";
  };
  const std::string me = std::to_string(geteuid());
  const tcpEndpoint server{0x7F000001, 47736}, client{0x7F000001, 50000};
  struct tableCase {
    const char* what;
    std::string text;
    bool read, found;
    // Empty when no row matched, as there is then no owner to compare.
    std::optional<bool> sameUser;
  };
  // The swapped row matters on loopback, where the real table lists both ends: taking the server's
  // row would report the server's owner as the client's. Header only counts as a table that was
  // read, an empty file does not.
  const tableCase rows[] = {
      {"own user", header + row("0100007F:C350", "0100007F:BA78", geteuid()), true, true, true},
      {"other user", header + row("0100007F:C350", "0100007F:BA78", geteuid() + 1), true, true,
       false},
      {"the server's side only", header + row("0100007F:BA78", "0100007F:C350", geteuid() + 1),
       true, false, std::nullopt},
      {"other client port", header + row("0100007F:C351", "0100007F:BA78", 1), true, false,
       std::nullopt},
      {"other address", header + row("0200007F:C350", "0100007F:BA78", 1), true, false,
       std::nullopt},
      {"malformed rows skipped", header + "garbage\n   1: 0100007F\n" +
                                     row("0100007F:C350", "0100007F:BA78", geteuid() + 1),
       true, true, false},
      {"header only", header, true, false, std::nullopt},
      {"empty", "", false, false, std::nullopt},
  };
  for (const auto& r : rows) {
    const std::string path = tmp.join("tcp");
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // lookup opens it; trunc drops the previous case's rows.
    std::ofstream(path, std::ios::trunc) << r.text;
    const peerFacts f = posix::readProcTable(server, client, path.c_str());
    EXPECT_EQ(f.tableRead, r.read) << r.what;
    EXPECT_EQ(f.rowFound, r.found) << r.what;
    EXPECT_EQ(f.sameUser, r.sameUser) << r.what;
  }
  EXPECT_FALSE(posix::readProcTable(server, client, tmp.join("missing").c_str()).tableRead);
}

}  // namespace
}  // namespace velunara::platform
