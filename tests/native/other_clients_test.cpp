// Clients of another Windows account or session, through the real server:
// the server's lookup of each connection's client, stood in for by a fake,
// and what the service answers them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "core/catalog/catalog.h"
#include "core/http/server.h"
#include "core/service/service.h"
#include "support/http_client.h"
#include "support/service_fixture.h"

namespace velunara {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::errorText;
using testing::transport;

class OtherClients : public testing::serviceTest {
 protected:
  // Serves with every connection's client found to be `who`, counting the
  // lookups.
  void serveAs(peerVerdict who) {
    serveLoopback({}, [this, who](std::span<const platform::tcpConnection> round) {
      lookups += static_cast<int>(round.size());
      lastServer = round.back().server;
      lastClient = round.back().client;
      return std::vector<peerVerdict>(round.size(), who);
    });
  }

  std::atomic<int> lookups{0};
  platform::tcpEndpoint lastServer, lastClient;
};

TEST_F(OtherClients, AnotherAccountsBrowserIsToldWhoseConnectorThisIs) {
  serveAs(peerVerdict::otherAccount);
  const std::string refusal = errorText(otherAccountText);

  // Pairing puts no question to this user.
  auto a = send({.method = "POST", .path = "/v1/conectar"}, transport::loopback);
  EXPECT_EQ(a.status, 421);
  EXPECT_EQ(a.body, refusal);
  EXPECT_EQ(prompts(), 0);
  EXPECT_FALSE(keysFile());

  // A preflight is answered as before, so the page can read the 421.
  a = send({.method = "OPTIONS"}, transport::loopback);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), testing::firstOrigin);

  // Whatever the page sends, even a token it holds for another connector.
  a = send({.token = std::string(64, 'c')}, transport::loopback);
  EXPECT_EQ(a.status, 421);
  EXPECT_EQ(a.body, refusal);
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), testing::firstOrigin);

  // The lookup saw the connection as the server and its client do.
  EXPECT_EQ(lastServer.address, 0x7F000001u);
  EXPECT_EQ(lastServer.port, port());
  EXPECT_EQ(lastClient.address, 0x7F000001u);
  EXPECT_NE(lastClient.port, 0);
}

// An upload of such a client: refused with its body unread, the connection
// closed after the answer, nothing stored.
TEST_F(OtherClients, UploadIsRefusedUnreadAndTheConnectionEnds) {
  serveAs(peerVerdict::otherSession);
  const std::string body(4 << 20, 'x');
  testing::rawClient client(port());
  ASSERT_TRUE(client.connected());
  // Only the head: a server that read the body would wait for it.
  ASSERT_TRUE(client.send(testing::serviceTest::requestHead(
      {.method = "POST", .query = "nome=a.ttf", .token = std::string(64, 'c'),
       .declared = body.size()})));
  auto a = client.readAnswer(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 421);
  EXPECT_EQ(a->body, errorText(otherSessionText));
  EXPECT_EQ(a->header("Connection"), "close");
  EXPECT_TRUE(client.readUntilClose(10s)) << "the connection stays open";
  EXPECT_EQ(fonts->snapshot().views.size(), 0u);
}

TEST_F(OtherClients, OneLookupPerConnection) {
  serveAs(peerVerdict::unknown);
  testing::rawClient kept(port());
  ASSERT_TRUE(kept.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kept.send(testing::serviceTest::requestHead({})));
    auto a = kept.readAnswer(10s);
    ASSERT_TRUE(a);
    // Unknown clients are served as before.
    EXPECT_EQ(a->status, 401) << i;
  }
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(send({}, transport::loopback).status, 401);
  EXPECT_EQ(lookups, 2);
}

// A session that nobody is using at the moment: the page that asks belongs
// to whoever is, and nobody would see the question here.
TEST_F(OtherClients, NoQuestionInASessionNotInUse) {
  std::atomic<bool> inUse{false};
  reopenService({.sessionActive = [&] { return inUse.load(); }});
  serveAs(peerVerdict::allow);

  auto a = send({.method = "POST", .path = "/v1/conectar"}, transport::loopback);
  EXPECT_EQ(a.status, 421);
  EXPECT_EQ(a.body, errorText(otherSessionText));
  EXPECT_EQ(a.header("Connection"), "close");
  EXPECT_EQ(prompts(), 0);
  EXPECT_FALSE(keysFile());

  inUse = true;
  a = send({.method = "POST", .path = "/v1/conectar"}, transport::loopback);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(prompts(), 1);
}

}  // namespace
}  // namespace velunara
