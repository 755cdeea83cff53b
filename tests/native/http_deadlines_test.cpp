// A connection's two deadlines on one timer: each is reported once when it
// passes, a later deadline never delays an earlier one, moving a deadline
// later costs no new wait, and clearing them ends the wait.

#include "core/http/deadlines.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <vector>

namespace velunara::http::detail {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using kind = deadlines::kind;
using std::chrono::milliseconds;

// The connection's loop over its deadlines, recording what passed and when.
struct watcher {
  boost::asio::io_context ioc;
  deadlines d{ioc};
  const clock::time_point start = clock::now();
  struct event {
    kind k;
    milliseconds at;
  };
  std::vector<event> seen;
  int waits = 0;    // waits started
  int replaced = 0;  // waits that ended with an error

  void watch() {
    if (!d.needsWait()) return;
    ++waits;
    d.wait([this](const boost::system::error_code& ec) {
      if (ec) {
        ++replaced;
        return;
      }
      const auto now = clock::now();
      seen.push_back({d.passed(now),
                      std::chrono::duration_cast<milliseconds>(now - start)});
      watch();
    });
  }
  clock::time_point in(milliseconds ms) const { return start + ms; }
  // Runs until nothing is left to wait for, at most 5 s.
  void run() { ioc.run_for(5s); }
};

TEST(HttpDeadlines, EachPassesOnceInOrder) {
  watcher w;
  w.d.setPhase(w.in(150ms));
  w.watch();
  w.d.setRequest(w.in(50ms));  // earlier: the wait moves forward
  w.watch();
  w.run();
  ASSERT_EQ(w.seen.size(), 2u);
  EXPECT_EQ(w.seen[0].k, kind::request);
  EXPECT_GE(w.seen[0].at, 50ms);
  EXPECT_EQ(w.seen[1].k, kind::phase);
  EXPECT_GE(w.seen[1].at, 150ms);
  // For 150 ms (replaced by the earlier deadline), for 50 ms, for what is
  // left of 150 ms.
  EXPECT_EQ(w.waits, 3);
  EXPECT_EQ(w.replaced, 1);
}

TEST(HttpDeadlines, PhaseWinsWhenBothHavePassed) {
  watcher w;
  w.d.setRequest(w.in(30ms));
  w.d.setPhase(w.in(30ms));
  w.watch();
  w.run();
  ASSERT_EQ(w.seen.size(), 2u);
  EXPECT_EQ(w.seen[0].k, kind::phase);
  // The request deadline is still reported, on a wait of its own.
  EXPECT_EQ(w.seen[1].k, kind::request);
}

TEST(HttpDeadlines, MovingLaterCostsNoNewWait) {
  watcher w;
  w.d.setPhase(w.in(40ms));
  w.watch();
  w.d.setPhase(w.in(200ms));
  EXPECT_FALSE(w.d.needsWait());
  w.watch();
  w.run();
  // The wait for 40 ms ends early and finds nothing passed; a new one runs
  // for what is left.
  ASSERT_EQ(w.seen.size(), 2u);
  EXPECT_EQ(w.seen[0].k, kind::none);
  EXPECT_GE(w.seen[0].at, 40ms);
  EXPECT_EQ(w.seen[1].k, kind::phase);
  EXPECT_GE(w.seen[1].at, 200ms);
  EXPECT_EQ(w.replaced, 0);
}

TEST(HttpDeadlines, ClearEndsTheWait) {
  watcher w;
  w.d.setPhase(w.in(50ms));
  w.d.setRequest(w.in(80ms));
  w.watch();
  w.d.clear();
  EXPECT_FALSE(w.d.needsWait());
  w.run();
  EXPECT_TRUE(w.seen.empty());
  EXPECT_EQ(w.replaced, 1);
}

TEST(HttpDeadlines, NothingSetNeedsNoWait) {
  watcher w;
  EXPECT_FALSE(w.d.needsWait());
  w.d.setRequest(w.in(10s));
  EXPECT_TRUE(w.d.needsWait());
  w.d.clearRequest();
  EXPECT_FALSE(w.d.needsWait());
  EXPECT_EQ(w.d.passed(clock::now() + 1h), kind::none);
}

}  // namespace
}  // namespace velunara::http::detail
