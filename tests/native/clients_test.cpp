// Who is on the other end of a connection: the decision from the system's
// facts, and the system's lookup of a real loopback connection.
#include "core/service/clients.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velunara {
namespace {

using facts = platform::peerFacts;
using open = facts::openResult;

const char* name(peerVerdict v) {
  switch (v) {
    case peerVerdict::allow: return "allow";
    case peerVerdict::otherSession: return "otherSession";
    case peerVerdict::otherAccount: return "otherAccount";
    case peerVerdict::unknown: return "unknown";
  }
  return "?";
}

// A client's row found and its process opened and looked into: the facts
// of a browser of this user in this session. Each row changes what it says.
facts ownBrowser() {
  facts f;
  f.tableRead = true;
  f.rowFound = true;
  f.pid = 4242;
  f.process = open::opened;
  f.sameUser = true;
  f.sameSession = true;
  f.rowUnchanged = true;
  return f;
}

TEST(DecidePeer, EveryCombinationOfFacts) {
  // Each row changes the facts of ownBrowser().
  using change = void (*)(facts&);
  struct row {
    const char* what;
    change edit;
    peerVerdict want;
  };
  const row rows[] = {
      {"own user, own session", [](facts&) {}, peerVerdict::allow},
      {"own user, other session", [](facts& f) { f.sameSession = false; },
       peerVerdict::otherSession},
      {"other user, own session", [](facts& f) { f.sameUser = false; },
       peerVerdict::otherAccount},
      {"other user, other session",
       [](facts& f) { f.sameUser = false; f.sameSession = false; },
       peerVerdict::otherAccount},
      {"access denied", [](facts& f) {
         f.process = open::denied;
         f.sameUser.reset();
         f.sameSession.reset();
       },
       peerVerdict::otherAccount},
      // Missing evidence never refuses.
      {"table unreadable", [](facts& f) { f.tableRead = false; }, peerVerdict::unknown},
      {"no row: the client left", [](facts& f) { f.rowFound = false; },
       peerVerdict::unknown},
      {"process 0", [](facts& f) { f.pid = 0; }, peerVerdict::unknown},
      {"process 4", [](facts& f) { f.pid = 4; }, peerVerdict::unknown},
      {"process 0 denied", [](facts& f) { f.pid = 0; f.process = open::denied; },
       peerVerdict::unknown},
      {"process gone", [](facts& f) { f.process = open::gone; }, peerVerdict::unknown},
      {"open failed otherwise", [](facts& f) { f.process = open::failed; },
       peerVerdict::unknown},
      {"not tried", [](facts& f) { f.process = open::notTried; }, peerVerdict::unknown},
      {"user not read", [](facts& f) { f.sameUser.reset(); }, peerVerdict::unknown},
      {"session not read", [](facts& f) { f.sameSession.reset(); },
       peerVerdict::unknown},
      {"other user, session not read",
       [](facts& f) { f.sameUser = false; f.sameSession.reset(); },
       peerVerdict::otherAccount},
      // The row vanished or names another process by the second read: the
      // id may now be another program's.
      {"row changed, other user",
       [](facts& f) { f.sameUser = false; f.rowUnchanged = false; },
       peerVerdict::unknown},
      {"row changed, other session",
       [](facts& f) { f.sameSession = false; f.rowUnchanged = false; },
       peerVerdict::unknown},
      {"row changed after a denial",
       [](facts& f) { f.process = open::denied; f.rowUnchanged = false; },
       peerVerdict::unknown},
      {"row changed, own user", [](facts& f) { f.rowUnchanged = false; },
       peerVerdict::unknown},
      // The table names the owner itself (Linux): no process to open.
      {"owner from the table, own user", [](facts& f) {
         f.pid = 0;
         f.process = open::byTable;
       },
       peerVerdict::allow},
      {"owner from the table, other user", [](facts& f) {
         f.pid = 0;
         f.process = open::byTable;
         f.sameUser = false;
       },
       peerVerdict::otherAccount},
  };
  for (const auto& r : rows) {
    facts f = ownBrowser();
    r.edit(f);
    EXPECT_STREQ(name(decidePeer(f)), name(r.want)) << r.what;
  }
  EXPECT_STREQ(name(decidePeer(facts{})), "unknown") << "nothing known";
}

TEST(DecidePeer, OnlyEvidenceRefuses) {
  EXPECT_TRUE(refused(peerVerdict::otherSession));
  EXPECT_TRUE(refused(peerVerdict::otherAccount));
  EXPECT_FALSE(refused(peerVerdict::allow));
  EXPECT_FALSE(refused(peerVerdict::unknown));
}

namespace net = boost::asio;
using tcp = net::ip::tcp;

platform::tcpEndpoint endpointOf(const tcp::endpoint& e) {
  return {e.address().to_v4().to_uint(), e.port()};
}

// A loopback connection made by this process to a listener of its own: the
// system names this program's user and session as the client's.
TEST(LookUpPeer, ConnectionOfThisProcess) {
  net::io_context ioc;
  tcp::acceptor listener(ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  tcp::socket client(ioc);
  client.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  // The client uses its socket, as a browser does with its request: Wine
  // names a socket's process only once the process itself has used it.
  net::write(client, net::buffer("x", 1));
  char got = 0;
  net::read(accepted, net::buffer(&got, 1));

  const auto server = endpointOf(accepted.local_endpoint());
  const auto clientSide = endpointOf(accepted.remote_endpoint());
  ASSERT_EQ(clientSide, endpointOf(client.local_endpoint()));

  const facts f = platform::lookUpPeer(server, clientSide);
  EXPECT_TRUE(f.tableRead);
  EXPECT_TRUE(f.rowFound);
  EXPECT_EQ(f.sameUser, std::optional<bool>(true));
  EXPECT_EQ(f.sameSession, std::optional<bool>(true));
  EXPECT_TRUE(f.rowUnchanged);
  EXPECT_STREQ(name(decidePeer(f)), "allow");
  const platform::tcpConnection self{server, clientSide};
  EXPECT_STREQ(name(lookUpClients({&self, 1}).at(0)), "allow");

  // All four values must match: the client's endpoint towards another
  // server port is not this connection.
  platform::tcpEndpoint otherServer = server;
  otherServer.port = static_cast<std::uint16_t>(server.port == 1 ? 2 : 1);
  EXPECT_FALSE(platform::lookUpPeer(otherServer, clientSide).rowFound);

  // A client port that nothing uses: no row, so nothing is known.
  platform::tcpEndpoint nobody = clientSide;
  nobody.port = static_cast<std::uint16_t>(clientSide.port == 1 ? 2 : 1);
  const facts none = platform::lookUpPeer(server, nobody);
  EXPECT_TRUE(none.tableRead);
  EXPECT_FALSE(none.rowFound);
  EXPECT_STREQ(name(decidePeer(none)), "unknown");
}

// Several connections looked up in one round: each gets, in its place, what
// a lookup of its own gives, a client that nothing uses among them.
TEST(LookUpPeer, RoundOfConnections) {
  net::io_context ioc;
  tcp::acceptor listener(ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  std::vector<tcp::socket> clients, accepted;
  std::vector<platform::tcpConnection> round;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(ioc).connect(listener.local_endpoint());
    accepted.push_back(listener.accept());
    // As above: Wine names a socket's process once the process used it.
    net::write(clients.back(), net::buffer("x", 1));
    char got = 0;
    net::read(accepted.back(), net::buffer(&got, 1));
    round.push_back({endpointOf(accepted.back().local_endpoint()),
                     endpointOf(accepted.back().remote_endpoint())});
  }
  platform::tcpConnection nobody = round[1];
  nobody.client.port = static_cast<std::uint16_t>(nobody.client.port == 1 ? 2 : 1);
  round.insert(round.begin() + 1, nobody);

  const std::vector<facts> all = platform::lookUpPeers(round);
  ASSERT_EQ(all.size(), round.size());
  for (std::size_t i = 0; i < round.size(); ++i) {
    SCOPED_TRACE(i);
    const facts alone = platform::lookUpPeer(round[i].server, round[i].client);
    EXPECT_TRUE(all[i].tableRead);
    EXPECT_EQ(all[i].rowFound, i != 1);
    EXPECT_EQ(all[i].rowFound, alone.rowFound);
    EXPECT_EQ(all[i].pid, alone.pid);
    EXPECT_EQ(all[i].sameUser, alone.sameUser);
    EXPECT_STREQ(name(decidePeer(all[i])), i == 1 ? "unknown" : "allow");
  }
  const auto verdicts = lookUpClients(round);
  ASSERT_EQ(verdicts.size(), round.size());
  for (std::size_t i = 0; i < round.size(); ++i) {
    EXPECT_STREQ(name(verdicts[i]), name(decidePeer(all[i]))) << i;
  }
}

}  // namespace
}  // namespace velunara
