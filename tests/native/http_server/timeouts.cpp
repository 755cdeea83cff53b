// The header and idle time-outs.

#include "fixture.h"

namespace velunara::http::servertest {
namespace {

TEST(HttpServer, HeaderAndIdleTimeouts) {
  settings cfg;
  cfg.readHeaderTimeout = 600ms;
  cfg.idleTimeout = 500ms;
  running s(echo, cfg);
  const std::string req = get("/t");

  // Sends `bytes` in eight pieces spread over about `span`.
  auto dribble = [](vt::rawClient& c, std::string_view bytes, milliseconds span) {
    // Rounded up, so there are at most eight pieces: 50 bytes give a step of 7, which makes seven
    // pieces of 7 and a last one of 1.
    const std::size_t step = (bytes.size() + 7) / 8;
    for (std::size_t off = 0; off < bytes.size(); off += step) {
      // Eight pieces have seven gaps, so a span of 350 ms sleeps 50 ms before each piece but the
      // first.
      if (off > 0) std::this_thread::sleep_for(span / 7);
      if (!c.send(bytes.substr(off, step))) return false;
    }
    return true;
  };
  {
    SCOPED_TRACE("a connection that sends nothing");
    const auto t = clock::now();
    vt::rawClient c(s.port);
    EXPECT_EQ(c.readUntilClose(5s).value_or("(no close)"), "");
    EXPECT_GE(msSince(t), 500);
    EXPECT_LT(msSince(t), 2000);
  }
  {
    SCOPED_TRACE("a header that never ends");
    const auto t = clock::now();
    vt::rawClient c(s.port);
    std::optional<std::string> closed;
    // A byte goes out about every 100 ms, so a limit restarted by each byte would not run out, and
    // the loop would end at 5 s with closed still empty. The result of send is not checked, as the
    // server may close between two rounds.
    while (!closed && msSince(t) < 5000) {
      c.send("a");
      closed = c.readUntilClose(100ms);
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, "");
    EXPECT_GE(msSince(t), 500);
    EXPECT_LT(msSince(t), 2000);
  }
  {
    SCOPED_TRACE("a header finished just in time");
    vt::rawClient c(s.port);
    // Up to seven gaps of 57 ms make about 400 ms, under the header limit of 600 ms.
    ASSERT_TRUE(dribble(c, req, 400ms));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  {
    SCOPED_TRACE("kept alive: the header limit runs from the next request's first byte");
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(req));
    ASSERT_TRUE(c.readAnswer());
    // 300 ms idle, then 350 ms of header: within both limits, but 650 ms
    // after the answer.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(dribble(c, req, 350ms));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a) << "closed although each limit was kept";
    EXPECT_EQ(a->status, 200);
  }
  {
    SCOPED_TRACE("idle after an answer");
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(req));
    ASSERT_TRUE(c.readAnswer());
    const auto t = clock::now();
    EXPECT_EQ(c.readUntilClose(5s).value_or("(no close)"), "");
    // The server can start its idle time before the client has read the answer and noted the time,
    // so the wait seen here may be a little shorter than 500 ms.
    EXPECT_GE(msSince(t), 400);
    EXPECT_LT(msSince(t), 2000);
  }
}

// The built-in 5 s and 15 s, once each; the two connections wait side by side.
TEST(HttpServer, RealHeaderAndIdleTimeouts) {
  running s(echo);
  const auto t = clock::now();
  vt::rawClient silent(s.port);
  vt::rawClient idle(s.port);
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.readAnswer());
  const auto answered = clock::now();

  // The silent connection is due first, at 5 s; by then the idle one has about 10 s left of its
  // 15, so the two reads in turn take about 15 s and not 20.
  EXPECT_EQ(silent.readUntilClose(10s).value_or("(no close)"), "");
  const auto silentMs = msSince(t);
  EXPECT_GE(silentMs, 4800);
  EXPECT_LT(silentMs, 7000);

  EXPECT_EQ(idle.readUntilClose(20s).value_or("(no close)"), "");
  const auto idleMs = msSince(answered);
  EXPECT_GE(idleMs, 14800);
  EXPECT_LT(idleMs, 17500);
  std::printf("[ measure  ] silent connection closed after %lld ms, idle one after %lld ms\n",
              silentMs, idleMs);
}

}  // namespace
}  // namespace velunara::http::servertest
