// Cancellation: a client that goes away, and the read time-out.

#include "fixture.h"

namespace velunara::http::servertest {
namespace {

// Reads the body, then waits up to `patience` for the request to be
// cancelled; records when it saw the cancel and what its read returned.
struct waiter {
  // Stored after readFailed, so a test that sees this leave -2 can rely on that flag.
  std::atomic<long long> cancelledAt{-2};  // -2 not run, -1 never
  std::atomic<bool> readFailed{false};
  std::atomic<long long> readFailedAt{-1};
  std::atomic<int> started{0};
  milliseconds patience{3000};
  clock::time_point origin = clock::now();

  void operator()(responseWriter& w, request& r) {
    ++started;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = r.body->read(buf);
      if (!n) {
        readFailedAt = msSince(origin);
        readFailed = true;
        break;
      }
      if (*n == 0) break;
    }
    // Patience starts once the body has ended or failed, so a slow body uses up none of it.
    const auto end = clock::now() + patience;
    while (!r.cancelled() && clock::now() < end) std::this_thread::sleep_for(5ms);
    cancelledAt = r.cancelled() ? msSince(origin) : -1;
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.write(readFailed ? "read failed\n" : "done\n");
  }
};

TEST(HttpServer, ClientThatGoesAwayCancelsTheRequest) {
  struct row {
    const char* name;
    std::string request;
    bool closes;       // else a pipelined request arrives
    bool readFails;
  };
  // The third row stops at 120 bytes: the header takes 67, so 53 of the 100 declared body bytes
  // arrive and the handler's read is still waiting when the client closes.
  const row rows[] = {
      {"no body", get("/wait"), true, false},
      {"body read", post("/wait", "abc"), true, false},
      {"body cut short", post("/wait", std::string(100, 'x')).substr(0, 120), true, true},
      {"pipelined request instead", get("/wait"), false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto w = std::make_shared<waiter>();
    // With no cancel to end the wait, the pipelined row sits out its whole patience before each
    // answer, hence the shorter one.
    w->patience = r.closes ? 3000ms : 1200ms;
    running s([w](responseWriter& rw, request& rq) { (*w)(rw, rq); });
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(r.request));
    ASSERT_TRUE(eventually([&] { return w->started > 0; }));
    // The handler raises started before it reads the body; the pause gives it time to reach its
    // blocked read or its polling loop.
    std::this_thread::sleep_for(300ms);
    const auto acted = clock::now();
    if (r.closes) {
      c.close();
      ASSERT_TRUE(eventually([&] { return w->cancelledAt != -2; }));
      EXPECT_GE(w->cancelledAt, 0) << "never cancelled";
      // Both times count from the waiter's origin: acting at 310 ms and a cancel at 340 ms give
      // 30.
      const long long after = w->cancelledAt - (acted - w->origin) / 1ms;
      EXPECT_LT(after, 1000) << "cancel seen late";
      EXPECT_EQ(w->readFailed.load(), r.readFails);
    } else {
      ASSERT_TRUE(c.send(get("/next")));
      const auto a = c.readAnswer();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, "done\n");
      EXPECT_EQ(w->cancelledAt.load(), -1) << "cancelled by a pipelined request";
      const auto b = c.readAnswer();
      ASSERT_TRUE(b) << "the pipelined request was lost";
    }
  }
}

TEST(HttpServer, ReadTimeoutCancelsTheRequest) {
  settings cfg;
  // Well under the waiter's default patience of 3000 ms, so the handler is still polling when the
  // limit passes.
  cfg.readTimeout = 800ms;
  struct row {
    const char* name;
    std::string header;
    bool dribble;  // sends the body 5 bytes at a time, too slowly
  };
  const row rows[] = {
      {"handler outlives the limit", get("/wait"), false},
      {"body arrives too slowly",
       "POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto w = std::make_shared<waiter>();
    running s([w](responseWriter& rw, request& rq) { (*w)(rw, rq); }, cfg);
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(r.header));
    if (r.dribble) {
      // Ten rounds send at most 50 of the 100 declared bytes over some 1500 ms, so the body can't
      // complete and the 800 ms limit falls within the loop.
      for (int i = 0; i < 10 && !w->readFailed; ++i) {
        c.send("12345");
        std::this_thread::sleep_for(150ms);
      }
    }
    // The answer is still delivered, and the connection then closes.
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_EQ(a->body, r.dribble ? "read failed\n" : "done\n");
    // A handler that ran out of patience would have stored -1 and fail here; the 100 ms below the
    // limit is slack for timing.
    EXPECT_GE(w->cancelledAt, 700);
    EXPECT_LT(w->cancelledAt, 2000);
    if (r.dribble) {
      EXPECT_GE(w->readFailedAt, 700);
      EXPECT_LT(w->readFailedAt, 2000);
    }
    EXPECT_TRUE(c.readUntilClose(5s));
  }
}

}  // namespace
}  // namespace velunara::http::servertest
