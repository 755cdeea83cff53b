// The lookup of a connection's client through the system's TCP table and
// the client process's token, with real loopback connections: from another
// program of the prefix and from this process. Under Wine every program
// has the same user, and programs outside the prefix are not found, so the
// refusing paths can only be proven on real Windows (docs/two-users.md).

#include <string>
#include <vector>

#include "core/service/clients.h"
#include "loopback_support.h"
#include "platform/platform.h"
#include "windows/process.h"
#include "windows_test_support.h"

namespace velunara::platform {
namespace {

using open = peerFacts::openResult;
using testing::acceptWithin;
using testing::childTimeLimit;

std::string describe(const peerFacts& f) {
  auto flag = [](const std::optional<bool>& b) { return b ? (*b ? "yes" : "no") : "unknown"; };
  return "tableRead=" + std::to_string(f.tableRead) + " rowFound=" + std::to_string(f.rowFound) +
         " pid=" + std::to_string(f.pid) + " process=" + std::to_string(static_cast<int>(f.process)) +
         " sameUser=" + flag(f.sameUser) + " sameSession=" + flag(f.sameSession) +
         " rowUnchanged=" + std::to_string(f.rowUnchanged);
}

class peerLookupTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::endChildren(); }

  // A client program of the prefix connected to `listener`; the accepted
  // side is returned in `accepted`, once the client's first byte came (from
  // then on Wine's table names the client).
  app::process startClient(SOCKET listener, testing::ownedSocket& accepted) {
    const std::string args[] = {std::to_string(testing::localEndpoint(listener).port)};
    auto child = app::startProcess(testing::besideTests("loopback_client.exe"), args);
    if (!child) {
      ADD_FAILURE() << "loopback_client.exe: " << child.error().text();
      return {};
    }
    accepted = acceptWithin(listener, childTimeLimit);
    if (accepted) {
      const DWORD limitMs = static_cast<DWORD>(childTimeLimit.count());
      setsockopt(accepted.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limitMs),
                 sizeof limitMs);
      char first = 0;
      if (recv(accepted.get(), &first, 1, 0) != 1 || first != 'x') {
        ADD_FAILURE() << "loopback_client.exe sent nothing; it " << testing::childState(*child);
      }
    } else {
      ADD_FAILURE() << "loopback_client.exe never connected; it " << testing::childState(*child);
    }
    return std::move(*child);
  }

  // A connection from this process to a listener of its own.
  struct ownConnection {
    testing::ownedSocket listener, client, accepted;
  };
  ownConnection connectFromHere() {
    ownConnection c;
    c.listener = testing::listenOn();
    if (c.listener) c.client = testing::connectTo(testing::localEndpoint(c.listener.get()));
    if (c.client) c.accepted = acceptWithin(c.listener.get(), childTimeLimit);
    return c;
  }

  testing::winsockUser winsock;
};

TEST_F(peerLookupTest, ClientProgramOfThePrefixIsNamedWithItsUserAndSession) {
  const auto listener = testing::listenOn();
  ASSERT_TRUE(listener);
  testing::ownedSocket accepted;
  app::process child = startClient(listener.get(), accepted);
  ASSERT_TRUE(child);
  ASSERT_TRUE(accepted);

  const peerFacts f =
      lookUpPeer(testing::localEndpoint(accepted.get()), testing::remoteEndpoint(accepted.get()));
  SCOPED_TRACE(describe(f));
  EXPECT_TRUE(f.tableRead);
  EXPECT_TRUE(f.rowFound);
  EXPECT_EQ(f.pid, child.id());
  EXPECT_NE(f.pid, GetCurrentProcessId());
  EXPECT_EQ(f.process, open::opened);
  EXPECT_EQ(f.sameUser, std::optional<bool>(true));
  EXPECT_EQ(f.sameSession, std::optional<bool>(true));
  EXPECT_TRUE(f.rowUnchanged);
  EXPECT_EQ(decidePeer(f), peerVerdict::allow);

  // Closing our side lets the client end by itself.
  accepted.reset();
  const auto status = child.waitFor(childTimeLimit);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->terminated);
  EXPECT_EQ(status->code, 0u);
}

TEST_F(peerLookupTest, ConnectionFromThisProcessNamesIt) {
  const auto conn = connectFromHere();
  ASSERT_TRUE(conn.accepted);
  const SOCKET accepted = conn.accepted.get();

  const peerFacts f = lookUpPeer(testing::localEndpoint(accepted), testing::remoteEndpoint(accepted));
  SCOPED_TRACE(describe(f));
  EXPECT_TRUE(f.rowFound);
  EXPECT_EQ(f.pid, GetCurrentProcessId());
  EXPECT_EQ(f.process, open::opened);
  EXPECT_TRUE(f.rowUnchanged);
  EXPECT_EQ(decidePeer(f), peerVerdict::allow);
}

// The client's row is the one whose four values are all the connection's:
// none of them may be left out, and the table's network byte order must be
// turned around (the byte-swapped row names no connection).
TEST_F(peerLookupTest, OnlyTheClientsOwnRowMatches) {
  const auto conn = connectFromHere();
  ASSERT_TRUE(conn.accepted);
  const SOCKET accepted = conn.accepted.get();
  const tcpEndpoint s = testing::localEndpoint(accepted);
  const tcpEndpoint c = testing::remoteEndpoint(accepted);
  auto swapped = [](std::uint16_t p) { return static_cast<std::uint16_t>((p >> 8) | (p << 8)); };

  struct lookupCase {
    const char* what;
    tcpEndpoint server;
    tcpEndpoint client;
    bool found;
  };
  std::vector<lookupCase> cases = {
      {"the connection itself", s, c, true},
      {"another client port", s, {c.address, static_cast<std::uint16_t>(c.port + 1)}, false},
      {"another server port", {s.address, static_cast<std::uint16_t>(s.port + 1)}, c, false},
      {"another client address", s, {0x7F000002, c.port}, false},
      {"another server address", {0x7F000002, s.port}, c, false},
      {"a client that never connected", s, {0x7F000001, 1}, false},
  };
  // (Unless both ports read the same either way round.)
  if (swapped(s.port) != s.port || swapped(c.port) != c.port) {
    cases.push_back(
        {"ports byte-swapped", {s.address, swapped(s.port)}, {c.address, swapped(c.port)}, false});
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const peerFacts f = lookUpPeer(k.server, k.client);
    SCOPED_TRACE(describe(f));
    EXPECT_TRUE(f.tableRead);
    EXPECT_EQ(f.rowFound, k.found);
    if (!k.found) {
      EXPECT_EQ(f.process, open::notTried);
      EXPECT_EQ(decidePeer(f), peerVerdict::unknown);
    }
  }
}

// A client that ended before the lookup leaves no evidence: whatever the
// table still shows of its socket, it is never refused.
TEST_F(peerLookupTest, ClientThatEndedIsNotRefused) {
  const auto listener = testing::listenOn();
  ASSERT_TRUE(listener);
  testing::ownedSocket accepted;
  app::process child = startClient(listener.get(), accepted);
  ASSERT_TRUE(child);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(TerminateProcess(child.native(), 1));
  ASSERT_EQ(WaitForSingleObject(child.native(), static_cast<DWORD>(childTimeLimit.count())),
            WAIT_OBJECT_0);

  const peerFacts f =
      lookUpPeer(testing::localEndpoint(accepted.get()), testing::remoteEndpoint(accepted.get()));
  SCOPED_TRACE(describe(f));
  EXPECT_FALSE(refused(decidePeer(f)));
}

}  // namespace
}  // namespace velunara::platform
