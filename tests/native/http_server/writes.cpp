// The write time-out: an answer the client takes nothing of ends its
// connection; one it keeps taking, however slowly, goes out whole.

#include "fixture.h"

namespace velunara::http::servertest {
namespace {

// Larger than what the system buffers on both sides of a loopback
// connection whose client offers a tiny window (about 2.3 MB here), so that
// a client that reads nothing leaves the server unable to write.
constexpr std::size_t bigAnswer = 8u << 20;
// The client's receive buffer: the system rounds it up to a few KiB.
constexpr std::size_t tinyWindow = 2048;

void answerBig(responseWriter& w, request&) {
  static const std::string body = pattern(bigAnswer, 7);
  w.setHeader("Content-Type", "application/octet-stream");
  w.write(body);
}

// Reads until `want` bytes have come or the server ended the connection;
// false when it ended it first, or nothing came for 10 s. A client that
// takes bytes takes them as a real reader does, through a window that has
// grown: through the tiny one, draining the megabytes buffered on the way
// took longer than the limit under Wine on a loaded machine, and the
// server, whose overlapped writes complete only per piece it offered, saw
// no byte taken meanwhile.
bool take(vt::rawClient& c, std::size_t want, std::size_t& got) {
  c.setReceiveBuffer(1u << 20);
  while (got < want) {
    const auto n = c.readSome(want - got, 10s);
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

TEST(HttpServer, WriteTimeoutCountsFromTheLastByteTheClientTook) {
  constexpr auto limit = 1000ms;
  settings cfg;
  cfg.writeTimeout = limit;
  running s(answerBig, cfg);
  // What the whole answer is, head included, measured once.
  std::size_t total = 0;
  {
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(get("/")));
    const auto a = c.readAnswer(30s);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->body.size(), bigAnswer);
    total = a->raw.size();
  }

  struct row {
    const char* name;
    // Taken in pieces of `piece` bytes with `pause` before each; the rest
    // is taken at once after `lastPause`.
    std::size_t piece;
    int pieces;
    milliseconds pause;
    milliseconds lastPause;
    bool whole;  // the answer arrives whole; else the connection ends
  };
  const row rows[] = {
      {"takes nothing", 0, 0, 0ms, 3 * limit, false},
      {"stops for less than the limit", 0, 0, 0ms, limit / 2, true},
      {"takes some, then stops", 2u << 20, 1, 0ms, 3 * limit, false},
      // A third of what the server's side buffers drains in each piece, so
      // the server writes again after every pause; the whole takes longer
      // than the limit.
      {"keeps taking bytes", 2u << 20, 3, limit * 6 / 10, limit * 6 / 10, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vt::rawClient c(s.port, 5s, tinyWindow);
    ASSERT_TRUE(c.connected());
    const auto t = clock::now();
    ASSERT_TRUE(c.send(get("/")));
    std::size_t got = 0;
    bool alive = true;
    for (int i = 0; i < r.pieces && alive; ++i) {
      std::this_thread::sleep_for(r.pause);
      alive = take(c, got + r.piece, got);
    }
    ASSERT_TRUE(alive) << "ended while the client kept taking bytes, after " << got;
    std::this_thread::sleep_for(r.lastPause);
    const bool whole = take(c, total, got);
    EXPECT_EQ(whole, r.whole) << got << " of " << total << " bytes";
    if (r.whole && r.pieces > 0) {
      EXPECT_GT(clock::now() - t, limit) << "the answer went out within the limit anyway";
    }
    if (!r.whole) {
      EXPECT_LT(got, total);
    }
  }
}

// An answer stuck behind a client that reads nothing holds a stop no longer
// than its grace; once the write time-out has ended it, the request counts
// as answered.
TEST(HttpServer, StopWithAClientThatReadsNothing) {
  struct row {
    const char* name;
    milliseconds writeTimeout;
    milliseconds grace;
    bool allAnswered;
    long long endsBeforeMs;
  };
  const row rows[] = {
      {"the grace ends first", 30s, 600ms, false, 2000},
      {"the write time-out ends first", 300ms, 5s, true, 2500},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    settings cfg;
    cfg.writeTimeout = r.writeTimeout;
    running s(answerBig, cfg);
    vt::rawClient c(s.port, 5s, tinyWindow);
    ASSERT_TRUE(c.send(get("/")));
    // The answer has begun: some of it is in the client's buffer.
    ASSERT_TRUE(eventually([&] { return c.readSome(1, 10ms).value_or(0) > 0; }));
    const auto t = clock::now();
    EXPECT_EQ(s.stop(clock::now() + r.grace), r.allAnswered);
    EXPECT_LT(msSince(t), r.endsBeforeMs);
    if (!r.allAnswered) {
      EXPECT_GE(msSince(t), r.grace.count() - 50);
    }
  }
}

}  // namespace
}  // namespace velunara::http::servertest
