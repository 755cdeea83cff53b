// Shutdown: graceful, under a deadline, and the server destroyed under waiting
// threads.

#include "fixture.h"

namespace velunara::http::servertest {
namespace {

TEST(HttpServer, GracefulShutdown) {
  std::atomic<int> slowStarted{0};
  running s([&](responseWriter& w, request& r) {
    if (r.path == "/slow") {
      ++slowStarted;
      std::this_thread::sleep_for(800ms);
    }
    w.write("done " + r.path);
  });
  vt::rawClient idle(s.port);
  ASSERT_TRUE(idle.send(get("/fast")));
  ASSERT_TRUE(idle.readAnswer());
  vt::rawClient fresh(s.port);
  vt::rawClient busy(s.port);
  ASSERT_TRUE(busy.send(get("/slow")));
  ASSERT_TRUE(eventually([&] { return slowStarted > 0; }));

  const auto t = clock::now();
  std::atomic<bool> stopped{false};
  std::atomic<long long> stopMs{0};
  std::thread stopper([&] {
    stopped = s.stop(clock::now() + 3s);
    stopMs = msSince(t);
  });
  EXPECT_EQ(idle.readUntilClose(2s).value_or("(no close)"), "");
  EXPECT_LT(msSince(t), 500) << "an idle connection was not closed at once";
  EXPECT_EQ(fresh.readUntilClose(2s).value_or("(no close)"), "");
  EXPECT_LT(msSince(t), 500) << "an unused connection was not closed at once";

  const auto a = busy.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "done /slow");
  EXPECT_EQ(a->header("Connection"), "close");
  EXPECT_EQ(busy.readUntilClose(3s).value_or("(no close)"), "");
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_LT(stopMs, 2500);
  EXPECT_TRUE(is(s.result, serverClosed())) << s.result.text();

  vt::rawClient late(s.port, 3s);
  if (late.connected()) {
    late.send(get("/fast"));
    EXPECT_EQ(late.readUntilClose(3s).value_or("(no close)"), "") << "served after shutdown";
  }
}

TEST(HttpServer, ShutdownDeadlineLeavesStuckHandlersRunning) {
  auto g = std::make_shared<latch>();
  running s([g](responseWriter& w, request&) {
    g->wait();
    w.write("late");
  });
  vt::rawClient c(s.port);
  ASSERT_TRUE(c.send(get("/stuck")));
  ASSERT_TRUE(eventually([&] { return g->arrived() > 0; }));
  const auto t = clock::now();
  EXPECT_FALSE(s.stop(clock::now() + 500ms));
  EXPECT_GE(msSince(t), 450);
  EXPECT_LT(msSince(t), 1500);
  // The server still runs: the late answer arrives, then the connection ends.
  g->open();
  const auto a = c.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "late");
  EXPECT_EQ(a->header("Connection"), "close");
}

TEST(HttpServer, BodyReadsFailOnceTheServerIsGone) {
  struct row {
    const char* name;
    bool readBeforeDestruction;  // blocked in a read, or reads afterwards
  };
  const row rows[] = {{"blocked in a read", true}, {"reads afterwards", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto g = std::make_shared<latch>();
    auto result = std::make_shared<std::atomic<int>>(0);  // 1 read ok, 2 failed
    auto srv = std::make_unique<running>(
        [g, result, first = r.readBeforeDestruction](responseWriter& w, request& rq) {
          if (first) g->arrive();
          else g->wait();
          std::uint8_t buf[16];
          auto n = rq.body->read(buf);
          *result = n ? 1 : 2;
          w.write("x");
        });
    vt::rawClient c(srv->port);
    // The body never comes.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return g->arrived() > 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(srv->stop(clock::now() + 200ms));
    srv.reset();
    g->open();
    ASSERT_TRUE(eventually([&] { return result->load() != 0; }, 5s)) << "the read hangs";
    EXPECT_EQ(result->load(), 2);
  }
}

// The threads waiting in serve() and shutdown() keep what they wait on
// alive: destroying the server wakes them, and they must not read freed
// state (shown by the sanitizers). No handler runs here, so nothing else
// holds the server's state.
TEST(HttpServer, DestroyingTheServerReleasesItsWaiters) {
  auto srv = std::make_unique<server>();
  ASSERT_FALSE(srv->listen("127.0.0.1", 0));
  std::atomic<bool> served{false}, stopped{false};
  error serveResult;
  std::thread serving([&, raw = srv.get()] {
    serveResult = raw->serve(onWorker(echo));
    served = true;
  });
  // A header that never ends keeps its connection busy, so the shutdown
  // waits.
  vt::rawClient c(srv->port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n"));
  std::this_thread::sleep_for(50ms);
  std::thread stopping([&, raw = srv.get()] {
    raw->shutdown(clock::now() + 10s);
    stopped = true;
  });
  ASSERT_TRUE(eventually([&] { return served.load(); })) << "serve() ends with the shutdown";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load());
  srv.reset();
  ASSERT_TRUE(eventually([&] { return stopped.load(); })) << "the shutdown waits on";
  serving.join();
  stopping.join();
  EXPECT_TRUE(is(serveResult, serverClosed())) << serveResult.text();
}

TEST(HttpServer, DestroyingTheServerEndsServe) {
  auto srv = std::make_unique<server>();
  ASSERT_FALSE(srv->listen("127.0.0.1", 0));
  std::atomic<bool> served{false};
  error serveResult;
  std::thread serving([&, raw = srv.get()] {
    serveResult = raw->serve(onWorker(echo));
    served = true;
  });
  // Once a request is answered, serve() is waiting: destroy the server
  // under it.
  {
    vt::rawClient c(srv->port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.readAnswer());
  }
  srv.reset();
  ASSERT_TRUE(eventually([&] { return served.load(); }));
  serving.join();
  EXPECT_TRUE(is(serveResult, serverClosed())) << serveResult.text();
}

}  // namespace
}  // namespace velunara::http::servertest
