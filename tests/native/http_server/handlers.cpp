// Handlers: run at the same time, failing, the quick handler on the network
// thread, the lookup of each connection's client, and the answer's headers.

#include "fixture.h"

namespace velunara::http::servertest {
namespace {

TEST(HttpServer, HandlersRunAtTheSameTime) {
  constexpr int n = 16;
  std::atomic<int> arrived{0};
  running s([&](responseWriter& w, request&) {
    ++arrived;
    // Each handler blocks until all have arrived: only possible when every
    // one has a thread of its own.
    const bool met = eventually([&] { return arrived.load() == n; }, 10s);
    w.write(met ? "met" : "alone");
  });
  std::vector<std::unique_ptr<vt::rawClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<vt::rawClient>(s.port));
    ASSERT_TRUE(clients.back()->send(get("/meet")));
  }
  for (auto& c : clients) {
    const auto a = c->readAnswer(15s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "met");
  }
}

TEST(HttpServer, FailedHandlerLeavesNoAnswer) {
  running s([](responseWriter& w, request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.writeHeader(42);  // not a status
  });
  for (const char* path : {"/throw", "/status42"}) {
    SCOPED_TRACE(path);
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(get(path)));
    EXPECT_EQ(c.readUntilClose(5s).value_or("(no close)"), "");
  }
}

// The quick handler sees every request on the network thread as soon as its
// header is complete, and answers what it can; the rest goes on as its
// continuation to a handler thread, with the writer the quick handler wrote
// into.
TEST(HttpServer, QuickHandlerAnswersOrHandsOnItsContinuation) {
  std::atomic<int> quickCalls{0}, slowCalls{0};
  std::atomic<bool> released{false}, blocking{false};
  running s([&](responseWriter& w, const request& r) -> continuation {
    ++quickCalls;
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.setHeader("X-Quick", "1");
    if (r.path == "/decline" || r.path == "/block" || r.path.starts_with("/later")) {
      return [&](responseWriter& w, request& r) {
        ++slowCalls;
        if (r.path == "/block") {
          blocking = true;
          eventually([&] { return released.load(); }, 10s);
        }
        echo(w, r);
      };
    }
    w.setHeader("Content-Type", "text/plain");
    w.write("quick " + r.path);
    return {};
  });
  vt::rawClient c(s.port);
  ASSERT_TRUE(c.connected());
  struct row {
    const char* name;
    std::string request;
    int quickCalls, slowCalls;  // after the request
    const char* bodyStart;
    bool head = false;
  };
  const row rows[] = {
      {"answered quickly", get("/q1"), 1, 0, "quick /q1"},
      {"passed on", get("/decline"), 2, 1, "method=GET"},
      {"a body, read by the continuation", post("/later", "abc"), 3, 2, "method=POST"},
      {"a body, answered before it is read", post("/q2", "abc"), 4, 2, "quick /q2"},
      {"an empty declared body", post("/q3", ""), 5, 2, "quick /q3"},
      {"a chunked body, answered before it is read", chunkedHeader("/q4") + chunk("x") + chunk(""),
       6, 2, "quick /q4"},
      {"a chunked body, read by the continuation",
       chunkedHeader("/later2") + chunk("xy") + chunk(""), 7, 3, "method=POST"},
      {"HEAD", "HEAD /q5 HTTP/1.1\r\nHost: h\r\n\r\n", 8, 3, "", true},
      {"same connection, again", get("/q6"), 9, 3, "quick /q6"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(c.send(r.request));
    const auto a = c.readAnswer(5s, r.head);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(a->body.starts_with(r.bodyStart)) << a->body;
    EXPECT_EQ(quickCalls.load(), r.quickCalls);
    EXPECT_EQ(slowCalls.load(), r.slowCalls);
    EXPECT_EQ(a->header("X-Quick"), "1") << "what the quick handler wrote was lost";
    if (r.head) {
      EXPECT_EQ(a->header("Content-Length"), "9");
    }
    if (std::string_view(r.bodyStart) == "method=POST") {
      EXPECT_NE(a->body.find("error=\n"), std::string::npos) << a->body;
    }
  }

  // Pipelined, mixed: answered in order.
  ASSERT_TRUE(c.send(get("/p1") + get("/decline") + get("/p3")));
  for (const char* want : {"quick /p1", "method=GET", "quick /p3"}) {
    const auto a = c.readAnswer(5s);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->body.starts_with(want)) << a->body;
  }

  // A long run of pipelined requests, answered on the network thread one
  // after the other: all in order, none lost.
  std::string burst;
  constexpr int burstSize = 400;
  for (int i = 0; i < burstSize; ++i) burst += get("/b" + std::to_string(i));
  ASSERT_TRUE(c.send(burst));
  for (int i = 0; i < burstSize; ++i) {
    const auto a = c.readAnswer(10s);
    ASSERT_TRUE(a) << i;
    ASSERT_EQ(a->body, "quick /b" + std::to_string(i));
  }

  // A continuation that blocks delays no quick answer.
  vt::rawClient blocked(s.port);
  ASSERT_TRUE(blocked.send(get("/block")));
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  ASSERT_TRUE(c.send(get("/during")));
  const auto during = c.readAnswer(5s);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->body, "quick /during");
  released = true;
  ASSERT_TRUE(blocked.readAnswer(5s));

  // A quick handler that fails leaves no answer, as a failed handler does.
  vt::rawClient failing(s.port);
  ASSERT_TRUE(failing.send(get("/throw")));
  EXPECT_EQ(failing.readUntilClose(5s).value_or("(no close)"), "");
}

// What the quick handler found out about a request goes on with it in the
// continuation, whatever its type (here one that cannot be copied), so that
// the handler thread need not work it out again; each request's is its own.
TEST(HttpServer, ContinuationCarriesWhatTheQuickHandlerFound) {
  std::atomic<int> quickCalls{0};
  running s([&](responseWriter&, const request& r) -> continuation {
    ++quickCalls;
    auto found = std::make_unique<std::string>("decided " + r.path);
    return [found = std::move(found)](responseWriter& w, request&) { w.write(*found); };
  });
  vt::rawClient c(s.port);
  ASSERT_TRUE(c.connected());
  struct row {
    const char* name;
    std::string request;
    int quickCalls;  // after the request
    const char* body;
  };
  const row rows[] = {
      {"no body", get("/a"), 1, "decided /a"},
      {"a body", post("/b", "abc"), 2, "decided /b"},
      {"the next request decides anew", get("/c"), 3, "decided /c"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(c.send(r.request));
    const auto a = c.readAnswer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, r.body);
    EXPECT_EQ(quickCalls.load(), r.quickCalls);
  }

  // Pipelined: each request with its own.
  ASSERT_TRUE(c.send(get("/p1") + get("/p2") + get("/p3")));
  for (const char* want : {"decided /p1", "decided /p2", "decided /p3"}) {
    const auto a = c.readAnswer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, want);
  }
  EXPECT_EQ(quickCalls.load(), 6);
}

// What a connection's lookup found is worked out once, off the network
// thread, and goes with every request of the connection to the quick
// handler, and on to its continuation: a slow lookup holds back the
// connections that wait for it and no other. The engine knows nothing of
// what is looked up; here it is a name per connection.
TEST(HttpServer, ConnectionLookupOncePerConnectionOffTheNetworkThread) {
  std::atomic<int> lookups{0};
  std::atomic<bool> release{false}, holding{false};
  running s(perConnection<std::string>{
      .lookUp =
          [&](std::span<const platform::tcpConnection> round) {
            const int n = ++lookups;
            if (n == 2) {  // the second connection's: slow
              holding = true;
              eventually([&] { return release.load(); }, 10s);
            }
            return std::vector<std::string>(round.size(), "client " + std::to_string(n));
          },
      .handle = [](responseWriter& w, const request& r,
                   const std::string& client) -> continuation {
        if (r.path != "/quick") {
          return [client](responseWriter& w, request&) { w.write("slow " + client); };
        }
        w.write("quick " + client);
        return {};
      }});

  vt::rawClient first(s.port);
  ASSERT_TRUE(first.send(get("/quick") + get("/slow")));
  for (const char* want : {"quick client 1", "slow client 1"}) {
    const auto a = first.readAnswer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, want);
  }
  vt::rawClient second(s.port);
  ASSERT_TRUE(second.send(get("/quick")));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  // Its request waits for the lookup; a connection already looked up does
  // not, and is not looked up again.
  ASSERT_TRUE(first.send(get("/quick") + get("/slow")));
  for (const char* want : {"quick client 1", "slow client 1"}) {
    const auto a = first.readAnswer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, want);
  }
  EXPECT_FALSE(second.readAnswer(200ms)) << "answered before its client was known";
  release = true;
  for (const char* want : {"quick client 2", "slow client 2"}) {
    if (std::string_view(want) == "slow client 2") {
      ASSERT_TRUE(second.send(get("/slow")));
    }
    const auto a = second.readAnswer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, want);
  }
  EXPECT_EQ(lookups, 2);
}

TEST(HttpServer, AnswerHeaders) {
  running s([](responseWriter& w, request& r) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    if (r.path == "/204") w.writeHeader(204);
    if (r.path == "/304") w.writeHeader(304);
    if (r.path == "/length") w.setHeader("Content-Length", "99");
    if (r.path == "/close") w.setHeader("Connection", "close");
    if (r.path == "/inject") w.setHeader("X-A", "a\r\nX-Evil: 1");
    if (r.path == "/date") w.setHeader("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    if (r.path == "/teapot") w.writeHeader(418);
    w.write("abc");
  });
  struct row {
    const char* path;
    std::string statusLine;
    std::string length;  // "" when absent
    std::string body;
    bool closes = false;
  };
  const row rows[] = {
      {"/plain", "HTTP/1.1 200 OK", "3", "abc"},
      {"/204", "HTTP/1.1 204 No Content", "", ""},
      {"/304", "HTTP/1.1 304 Not Modified", "", ""},
      {"/length", "HTTP/1.1 200 OK", "3", "abc"},
      {"/inject", "HTTP/1.1 200 OK", "3", "abc"},
      {"/date", "HTTP/1.1 200 OK", "3", "abc"},
      {"/teapot", "HTTP/1.1 418 I'm a teapot", "3", "abc"},
      {"/close", "HTTP/1.1 200 OK", "3", "abc", true},
  };
  vt::rawClient c(s.port);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    ASSERT_TRUE(c.send(get(r.path)));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->statusLine, r.statusLine);
    EXPECT_EQ(a->has("Content-Length"), !r.length.empty());
    EXPECT_EQ(a->header("Content-Length"), r.length);
    EXPECT_EQ(a->body, r.body);
    EXPECT_FALSE(a->has("X-Evil")) << a->raw;
    EXPECT_EQ(a->has("Connection"), r.closes);
    if (std::string(r.path) == "/date") {
      EXPECT_EQ(a->header("Date"), "Thu, 01 Jan 1970 00:00:00 GMT");
    }
  }
  EXPECT_EQ(c.readUntilClose(5s).value_or("(no close)"), "");
}

}  // namespace
}  // namespace velunara::http::servertest
