// The lookups of connections in rounds: a burst of connections costs
// neither a thread nor a lookup each, every connection gets what was found
// for it, and a lookup the server could not run lets no request through.

#include <functional>
#include <mutex>
#include <span>

#include "fixture.h"
#include "support/threads.h"

namespace velunara::http::servertest {
namespace {

// What a lookup finds for each connection: here the client's port, so that
// a result handed to the wrong connection shows.
using found = std::string;
using lookUpFn = std::function<std::vector<found>(std::span<const platform::tcpConnection>)>;

found foundFor(std::uint16_t clientPort) { return "client " + std::to_string(clientPort); }

// A lookup stand-in that blocks its first round until released and
// records the size of every round.
struct blockingLookup {
  std::atomic<bool> release{false}, holding{false};
  std::mutex mu;
  std::vector<std::size_t> rounds;

  std::vector<found> operator()(std::span<const platform::tcpConnection> round) {
    bool first = false;
    {
      std::lock_guard lk(mu);
      first = rounds.empty();
      rounds.push_back(round.size());
    }
    if (first) {
      holding = true;
      // Bounded, for a test that fails before it releases.
      eventually([&] { return release.load(); }, 150s);
    }
    std::vector<found> out;
    for (const auto& c : round) out.push_back(foundFor(c.client.port));
    return out;
  }
  std::vector<std::size_t> seen() {
    std::lock_guard lk(mu);
    return rounds;
  }
};

// Serves with `lookUp`, answering every request on the network thread with
// what was found for its connection, and counting the requests handled.
perConnection<found> answeringWithWhatWasFound(lookUpFn lookUp, std::atomic<int>& handled) {
  return {.lookUp = std::move(lookUp),
          .handle = [&handled](responseWriter& w, const request&,
                               const found& f) -> continuation {
            ++handled;
            w.write(f);
            return {};
          }};
}

TEST(HttpServer, BurstOfConnectionsIsLookedUpInOneRoundOnOneThread) {
  constexpr int burst = 1000;
  auto look = std::make_shared<blockingLookup>();
  std::atomic<int> handled{0};
  // Room for exactly the burst: the connection after it is refused, which
  // tells the test when the server has taken the whole burst in. (How fast
  // it accepts is its own affair: under Wine, on a loaded machine, a
  // thousand accepts took seconds.)
  settings cfg;
  cfg.lookupQueueLimit = burst;
  running s(answeringWithWhatWasFound(
                [look](std::span<const platform::tcpConnection> round) { return (*look)(round); },
                handled),
            cfg);

  // The first connection's round blocks: every connection after it waits.
  vt::rawClient first(s.port);
  ASSERT_TRUE(first.send(get("/")));
  ASSERT_TRUE(eventually([&] { return look->holding.load(); }));
  const std::size_t before = vt::processThreads();
  ASSERT_GT(before, 0u);

  std::vector<std::unique_ptr<vt::rawClient>> clients;
  for (int i = 0; i < burst; ++i) {
    clients.push_back(std::make_unique<vt::rawClient>(s.port, 10s));
    ASSERT_TRUE(clients.back()->connected()) << i;
    ASSERT_TRUE(clients.back()->send(get("/"))) << i;
  }
  vt::rawClient overflow(s.port, 10s);
  ASSERT_TRUE(overflow.send(get("/")));
  EXPECT_EQ(overflow.readUntilClose(120s).value_or("(no close)"), "");
  const std::size_t during = vt::processThreads();
  EXPECT_LE(during, before + 4) << "threads grew with the connections waiting for a lookup";
  EXPECT_EQ(look->seen().size(), 1u) << "a round began while the first one was blocked";
  EXPECT_EQ(handled.load(), 0);

  // Everything that waited is looked up at once, in the next round.
  look->release = true;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto a = clients[i]->readAnswer(30s);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, foundFor(clients[i]->localPort())) << i;
  }
  ASSERT_TRUE(first.readAnswer(5s));
  const std::size_t after = vt::processThreads();
  EXPECT_LE(after, before + 4) << "threads grew with the connections looked up";
  EXPECT_EQ(look->seen(), (std::vector<std::size_t>{1, burst}))
      << "the waiting connections were not looked up together";
  std::printf("[ measure  ] %d connections looked up in 2 rounds; threads %zu, %zu, %zu\n",
              burst + 1, before, during, after);
}

// The server could not run the lookup: its connections are closed
// unanswered, never served as if their client were known. (A lookup that
// ran and found nothing is another matter: unknown, and served.)
TEST(HttpServer, LookupTheServerCouldNotRunLetsNoRequestThrough) {
  struct row {
    const char* name;
    lookUpFn look;  // empty: a blockingLookup
    std::size_t queueLimit;
    // Of these connections, the last one is refused; the first ones, when
    // there are more, fill the queue and are served.
    int connections;
  };
  const row rows[] = {
      {"the lookup throws",
       [](std::span<const platform::tcpConnection>) -> std::vector<found> {
         throw std::runtime_error("no memory");
       },
       16, 1},
      {"it answers for other connections",
       [](std::span<const platform::tcpConnection> round) {
         return std::vector<found>(round.size() + 1, "anyone");
       },
       16, 1},
      {"the queue is full", {}, 1, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto look = std::make_shared<blockingLookup>();
    std::atomic<int> handled{0};
    settings cfg;
    cfg.lookupQueueLimit = r.queueLimit;
    lookUpFn lookUp = r.look;
    if (!lookUp) {
      lookUp = [look](std::span<const platform::tcpConnection> round) { return (*look)(round); };
    }
    running s(answeringWithWhatWasFound(std::move(lookUp), handled), cfg);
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
      EXPECT_EQ(a->body, foundFor(clients[i]->localPort()));
    }
  }
}

}  // namespace
}  // namespace velunara::http::servertest
