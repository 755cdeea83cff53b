// The lookups of connections' clients in rounds: a burst of connections
// costs neither a thread nor a lookup each, every connection gets its own
// verdict, and a lookup the server could not run lets no request through.

#include <functional>
#include <mutex>
#include <span>

#include "fixture.h"
#include "support/threads.h"

namespace velunara::http::servertest {
namespace {

// A lookup stand-in that blocks its first round until released and
// records the size of every round. Its verdict tells the clients apart by
// their port, so that a verdict handed to the wrong connection shows.
struct blockingLookup {
  std::atomic<bool> release{false}, holding{false};
  std::mutex mu;
  std::vector<std::size_t> rounds;

  static peerVerdict verdictFor(std::uint16_t clientPort) {
    return clientPort % 2 == 0 ? peerVerdict::allow : peerVerdict::otherAccount;
  }

  std::vector<peerVerdict> operator()(std::span<const platform::tcpConnection> round) {
    bool first = false;
    {
      std::lock_guard lk(mu);
      first = rounds.empty();
      rounds.push_back(round.size());
    }
    if (first) {
      holding = true;
      eventually([&] { return release.load(); }, 30s);
    }
    std::vector<peerVerdict> out;
    for (const auto& c : round) out.push_back(verdictFor(c.client.port));
    return out;
  }
  std::vector<std::size_t> seen() {
    std::lock_guard lk(mu);
    return rounds;
  }
};

const char* verdictName(peerVerdict v) {
  switch (v) {
    case peerVerdict::allow: return "allow";
    case peerVerdict::otherSession: return "otherSession";
    case peerVerdict::otherAccount: return "otherAccount";
    case peerVerdict::unknown: return "unknown";
  }
  return "?";
}

quickOutcome answerVerdict(responseWriter& w, const request& r) {
  w.write(verdictName(r.peer));
  return {.answered = true};
}

TEST(HttpServer, BurstOfConnectionsIsLookedUpInFewRoundsOnOneThread) {
  auto look = std::make_shared<blockingLookup>();
  settings cfg;
  cfg.checkPeer = [look](std::span<const platform::tcpConnection> round) {
    return (*look)(round);
  };
  running s([](responseWriter&, request&) {}, cfg, answerVerdict);

  // The first connection's round blocks: every connection after it waits.
  vt::rawClient first(s.port);
  ASSERT_TRUE(first.send(get("/")));
  ASSERT_TRUE(eventually([&] { return look->holding.load(); }));
  const std::size_t before = vt::processThreads();
  ASSERT_GT(before, 0u);

  constexpr int burst = 1000;
  std::vector<std::unique_ptr<vt::rawClient>> clients;
  for (int i = 0; i < burst; ++i) {
    clients.push_back(std::make_unique<vt::rawClient>(s.port, 10s));
    ASSERT_TRUE(clients.back()->connected()) << i;
    ASSERT_TRUE(clients.back()->send(get("/"))) << i;
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t during = vt::processThreads();
  EXPECT_LE(during, before + 4) << "threads grew with the connections waiting for a lookup";
  EXPECT_EQ(look->seen().size(), 1u) << "a round began while the first one was blocked";

  look->release = true;
  clients.push_back(std::make_unique<vt::rawClient>(s.port));  // after the blocked round
  ASSERT_TRUE(clients.back()->send(get("/")));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto a = clients[i]->readAnswer(20s);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, verdictName(blockingLookup::verdictFor(clients[i]->localPort()))) << i;
  }
  ASSERT_TRUE(first.readAnswer(5s));

  // One call for the blocked round, then few for the burst that waited
  // behind it, not one each.
  const auto rounds = look->seen();
  std::size_t looked = 0;
  for (std::size_t n : rounds) looked += n;
  EXPECT_EQ(looked, clients.size() + 1) << "each connection looked up once";
  EXPECT_LE(rounds.size(), 12u) << "the burst was looked up connection by connection";
  std::printf("[ measure  ] %zu connections looked up in %zu rounds; threads %zu -> %zu\n",
              looked, rounds.size(), before, during);
}

// The server could not run the lookup: its connections are closed
// unanswered, never served as if their client were known. (A lookup that
// ran and found nothing is another matter: unknown, and served.)
TEST(HttpServer, LookupTheServerCouldNotRunLetsNoRequestThrough) {
  using lookUp = std::function<std::vector<peerVerdict>(std::span<const platform::tcpConnection>)>;
  struct row {
    const char* name;
    lookUp look;  // empty: a blockingLookup
    std::size_t queueLimit;
    // Of these connections, the last one is refused; the first ones, when
    // there are more, fill the queue and are served.
    int connections;
  };
  const row rows[] = {
      {"the lookup throws",
       [](std::span<const platform::tcpConnection>) -> std::vector<peerVerdict> {
         throw std::runtime_error("no memory");
       },
       16, 1},
      {"it answers for other connections",
       [](std::span<const platform::tcpConnection> round) {
         return std::vector<peerVerdict>(round.size() + 1, peerVerdict::allow);
       },
       16, 1},
      {"the queue is full", {}, 1, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto look = std::make_shared<blockingLookup>();
    std::atomic<int> handled{0};
    settings cfg;
    cfg.checkPeer = r.look;
    if (!cfg.checkPeer) {
      cfg.checkPeer = [look](std::span<const platform::tcpConnection> round) {
        return (*look)(round);
      };
    }
    cfg.lookupQueueLimit = r.queueLimit;
    running s([&](responseWriter&, request&) { ++handled; }, cfg,
              [&](responseWriter& w, const request& rq) {
                ++handled;
                return answerVerdict(w, rq);
              });
    std::vector<std::unique_ptr<vt::rawClient>> clients;
    for (int i = 0; i < r.connections; ++i) {
      clients.push_back(std::make_unique<vt::rawClient>(s.port));
      ASSERT_TRUE(clients.back()->send(get("/")));
      // The first round has begun before the next connection comes.
      if (i == 0 && r.connections > 1) {
        ASSERT_TRUE(eventually([&] { return look->holding.load(); }));
      }
    }
    EXPECT_EQ(clients.back()->readUntilClose(5s).value_or("(no close)"), "");
    EXPECT_EQ(handled.load(), 0);
    look->release = true;
    // The connections that had their lookup are served.
    for (int i = 0; i + 1 < r.connections; ++i) {
      const auto a = clients[i]->readAnswer(5s);
      ASSERT_TRUE(a) << i;
      EXPECT_EQ(a->body, verdictName(blockingLookup::verdictFor(clients[i]->localPort())));
    }
  }
}

}  // namespace
}  // namespace velunara::http::servertest
