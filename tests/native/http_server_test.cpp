// The HTTP server's tests, in sections: this file holds the listener's; the
// others are in http_server/ beside it, over the shared fixture.h.
//
// The listener: exclusive binding, and serving before, without and after it.

#include "http_server/fixture.h"

namespace velunara::http::servertest {
namespace {

TEST(HttpServer, ListenerIsExclusive) {
  server a;
  ASSERT_FALSE(a.listen("127.0.0.1", 0)) << "first bind";
  ASSERT_NE(a.port(), 0);
  EXPECT_TRUE(a.listen("127.0.0.1", 0)) << "listening twice";

  server b;
  EXPECT_TRUE(b.listen("127.0.0.1", a.port())) << "second bind on the same port";
  EXPECT_EQ(b.port(), 0);

  server c;
  EXPECT_TRUE(c.listen("localhost", 0)) << "not an IPv4 address";
  EXPECT_TRUE(c.listen("::1", 0)) << "IPv6";

  // Closing twice is harmless, and the port is free afterwards.
  const auto port = a.port();
  a.closeListener();
  a.closeListener();
  server d;
  EXPECT_FALSE(d.listen("127.0.0.1", port)) << "rebind after close";
}

TEST(HttpServer, StopBeforeServeEndsServeAtOnce) {
  server s;
  ASSERT_FALSE(s.listen("127.0.0.1", 0));
  EXPECT_TRUE(s.shutdown(clock::now() + 1s));
  const auto t = clock::now();
  const error e = s.serve(onWorker(echo));
  EXPECT_TRUE(is(e, serverClosed())) << e.text();
  EXPECT_LT(msSince(t), 1000);
}

TEST(HttpServer, ServeWithoutListenerFails) {
  server s;
  const error e = s.serve(onWorker(echo));
  EXPECT_TRUE(e);
  EXPECT_FALSE(is(e, serverClosed()));
}

TEST(HttpServer, ClosingTheListenerEndsServe) {
  running s(echo);
  ASSERT_FALSE(s.listenError);
  {
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.readAnswer());
  }
  s.srv.closeListener();
  s.srv.closeListener();
  ASSERT_TRUE(eventually([&] { return s.served.load(); }));
  vt::rawClient late(s.port, 3s);
  if (late.connected()) {
    late.send(get("/"));
    EXPECT_EQ(late.readUntilClose(3s).value_or("timeout"), "") << "a closed listener answered";
  }
  s.stop(clock::now() + 2s);
  EXPECT_TRUE(s.result);
  EXPECT_FALSE(is(s.result, serverClosed())) << "no shutdown was asked";
}

}  // namespace
}  // namespace velunara::http::servertest
