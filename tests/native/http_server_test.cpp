// Black-box tests of the HTTP server over loopback: raw bytes in, raw bytes
// out, every read bounded in time.

#include "core/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace velunara::http {
namespace {

namespace vt = velunara::testing;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long msSince(clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(clock::now() - t).count();
}

// Polls `pred` until it holds or the time runs out. Polling, not a condition
// variable: a handler thread that signals and exits at once can lose the
// wake-up under Wine.
template <class P>
bool eventually(P pred, milliseconds timeout = 5s) {
  const auto end = clock::now() + timeout;
  while (!pred()) {
    if (clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A server listening on a free loopback port and serving on a thread of its
// own; shut down when the object goes away.
class running {
 public:
  explicit running(handler h, settings s = {}, quickHandler quick = {}) : srv(s) {
    listenError = srv.listen("127.0.0.1", 0);
    port = srv.port();
    thread_ = std::thread([this, h = std::move(h), q = std::move(quick)]() mutable {
      result = srv.serve(std::move(h), std::move(q));
      served = true;
    });
  }
  ~running() { stop(clock::now() + 5s); }

  // Shuts down under `deadline` and waits for serve() to return.
  bool stop(clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    const bool all = srv.shutdown(deadline);
    thread_.join();
    return all;
  }

  server srv;
  error listenError;
  std::uint16_t port = 0;
  error result;  // what serve() returned, once stop() has run
  std::atomic<bool> served{false};  // serve() has returned

 private:
  std::thread thread_;
};

std::uint64_t fnv(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}
constexpr std::uint64_t fnvStart = 0xcbf29ce484222325ULL;

std::uint64_t fnv(std::string_view s) {
  return fnv(fnvStart, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Deterministic bytes that are not all alike.
std::string pattern(std::size_t n, std::uint32_t salt = 1) {
  std::string s(n, '\0');
  std::uint32_t x = salt * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:47736\r\n" +
         std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:47736\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

std::string chunkedHeader(std::string_view target, std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1:47736\r\nTransfer-Encoding: chunked\r\n" +
         std::string(extra) + "\r\n";
}

// A GET whose header block (request line to the empty line) is `n` bytes.
std::string requestOfHeaderSize(std::size_t n) {
  const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:47736\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(n - start.size() - end.size(), 'a') + end;
}

// What the echo handler saw, one "key=value" per line.
std::map<std::string, std::string> fields(const std::string& body) {
  std::map<std::string, std::string> m;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// Reads the whole body in 64 KiB pieces and answers with what it saw.
void echo(responseWriter& w, request& r) {
  const std::string cl = r.contentLength ? std::to_string(*r.contentLength) : "chunked";
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t size = 0, hash = fnvStart;
  int pieces = 0;
  std::string err;
  for (;;) {
    auto n = r.body->read(buf);
    if (!n) {
      err = n.error().text();
      break;
    }
    if (*n == 0) break;
    ++pieces;
    size += *n;
    hash = fnv(hash, buf.data(), *n);
  }
  std::ostringstream out;
  out << "method=" << r.method << "\npath=" << r.path << "\nquery=" << r.rawQuery
      << "\ntarget=" << r.target << "\nhost=" << r.host() << "\nx-test=" << r.header("X-Test")
      << "\ncl=" << cl << "\nbody=" << size << "\nhash=" << hash << "\npieces=" << pieces
      << "\nerror=" << err << "\ncancelled=" << r.cancelled() << "\n";
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(err.empty() ? 200 : 400);
  w.write(out.str());
}

// ------------------------------------------------------------------ listener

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
  const error e = s.serve(echo);
  EXPECT_TRUE(is(e, serverClosed())) << e.text();
  EXPECT_LT(msSince(t), 1000);
}

TEST(HttpServer, ServeWithoutListenerFails) {
  server s;
  const error e = s.serve(echo);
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

// ------------------------------------------------------------------ requests

TEST(HttpServer, KeptAliveConnectionServesEachRequest) {
  running s(echo);
  vt::rawClient c(s.port);
  ASSERT_TRUE(c.connected());
  struct row {
    const char* name;
    std::string request;
    std::map<std::string, std::string> want;
    bool head = false;
  };
  const row rows[] = {
      {"decoded path, raw query, header case",
       "GET /echo/%41b%2Fc?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:47736\r\nx-TEST: v\r\n\r\n",
       {{"method", "GET"},
        {"path", "/echo/Ab/c"},
        {"query", "x=1&y=%20"},
        {"target", "/echo/%41b%2Fc?x=1&y=%20"},
        {"host", "127.0.0.1:47736"},
        {"x-test", "v"},
        {"cl", "0"},
        {"body", "0"}}},
      {"plus is not a space", get("/a+b%20c"), {{"path", "/a+b c"}, {"query", ""}}},
      {"body with a length",
       post("/p", "hello"),
       {{"method", "POST"}, {"cl", "5"}, {"body", "5"}, {"hash", std::to_string(fnv("hello"))}}},
      {"absolute form", "GET http://127.0.0.1:47736/abs?q HTTP/1.1\r\nHost: h\r\n\r\n",
       {{"path", "/abs"}, {"query", "q"}, {"host", "h"}}},
      {"empty chunked body", chunkedHeader("/c") + "0\r\n\r\n", {{"cl", "chunked"}, {"body", "0"}}},
      {"lower-case method passes", "get /m HTTP/1.1\r\nHost: h\r\n\r\n", {{"method", "get"}}},
      {"HEAD", "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n", {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(c.send(r.request));
    const auto a = c.readAnswer(10s, r.head);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_EQ(a->header("Date").size(), 29u) << a->header("Date");
    EXPECT_TRUE(a->header("Date").ends_with(" GMT"));
    EXPECT_FALSE(a->has("Connection"));
    if (r.head) {
      EXPECT_EQ(a->body, "");
      EXPECT_NE(a->header("Content-Length"), "0");
      continue;
    }
    EXPECT_EQ(a->header("Content-Length"), std::to_string(a->body.size()));
    const auto got = fields(a->body);
    for (const auto& [k, v] : r.want) EXPECT_EQ(got.at(k), v) << k;
  }
}

TEST(HttpServer, OlderProtocolVersion) {
  running s(echo);
  {
    SCOPED_TRACE("HTTP/1.0 without Host, closed after the answer");
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\n\r\n"));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(fields(a->body)["path"], "/old");
    EXPECT_EQ(c.readUntilClose(3s).value_or("timeout"), "");
  }
  {
    SCOPED_TRACE("HTTP/1.0 asking for keep-alive");
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send("GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header("Connection"), "keep-alive");
    ASSERT_TRUE(c.send("GET /2 HTTP/1.0\r\n\r\n"));
    const auto b = c.readAnswer();
    ASSERT_TRUE(b);
    EXPECT_EQ(fields(b->body)["path"], "/2");
  }
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  running s(echo);
  vt::rawClient c(s.port);
  // One write: the server reads parts of later requests with earlier ones.
  ASSERT_TRUE(c.send(post("/1", "abc") + get("/2") + post("/3", "xyzw") + get("/4")));
  const char* paths[] = {"/1", "/2", "/3", "/4"};
  const char* sizes[] = {"3", "0", "4", "0"};
  for (int i = 0; i < 4; ++i) {
    const auto a = c.readAnswer();
    ASSERT_TRUE(a) << i;
    const auto f = fields(a->body);
    EXPECT_EQ(f.at("path"), paths[i]);
    EXPECT_EQ(f.at("body"), sizes[i]);
  }
}

// ------------------------------------------------- answers without a handler

TEST(HttpServer, RefusesBadRequestsBeforeTheHandler) {
  std::atomic<int> calls{0};
  running s([&](responseWriter& w, request& r) {
    ++calls;
    echo(w, r);
  });
  const std::string tail = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request" + tail + "400 Bad Request";
  auto badWith = [&](const std::string& text) {
    return "HTTP/1.1 400 Bad Request: " + text + tail + "400 Bad Request: " + text;
  };
  const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large" + tail +
                               "431 Request Header Fields Too Large";
  const std::string coding = "HTTP/1.1 501 Not Implemented" + tail + "Unsupported transfer encoding";
  struct row {
    const char* name;
    std::string request;
    std::string answer;  // exact bytes, then the connection closes
  };
  const row rows[] = {
      {"garbage", "HELLO\r\n\r\n", bad},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"cut escape", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"lone percent", "GET /% HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"target not a path", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       bad},
      {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", bad},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", coding},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", coding},
      {"HTTP/2.5", "GET / HTTP/2.5\r\nHost: h\r\n\r\n", bad},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", badWith("missing required Host header")},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
       badWith("too many Host headers")},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", badWith("malformed Host header")},
      {"17 KiB header", requestOfHeaderSize(17 * 1024), tooLarge},
      {"24 KiB header", requestOfHeaderSize(24 * 1024), tooLarge},
      // The client is still sending when the answer comes: the lingering
      // close keeps a reset from destroying it.
      {"200 KiB header", requestOfHeaderSize(200 * 1024), tooLarge},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(r.request));
    EXPECT_EQ(c.readUntilClose(5s).value_or("(no close)"), r.answer);
  }
  {
    SCOPED_TRACE("unknown expectation");
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(post("/", "abc", "Expect: something\r\n")));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->statusLine, "HTTP/1.1 417 Expectation Failed");
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_EQ(a->header("Content-Length"), "0");
    EXPECT_EQ(c.readUntilClose(5s).value_or("(no close)"), "");
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, HeaderSizeLimit) {
  std::atomic<int> calls{0};
  running s([&](responseWriter& w, request& r) {
    ++calls;
    echo(w, r);
  });
  // Beast counts the limit only roughly; these sizes stay clear of the band
  // between 16.0 and 16.5 KiB where the outcome depends on the pieces.
  struct row {
    std::size_t size;
    int status;
  };
  const row rows[] = {{1024, 200}, {15360, 200}, {16000, 200}, {17408, 431}, {65536, 431}};
  int served = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(requestOfHeaderSize(r.size)));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status);
    if (r.status == 200) ++served;
  }
  EXPECT_EQ(calls.load(), served);
}

// ------------------------------------------------------------------ bodies

TEST(HttpServer, StreamsBodiesToTheHandler) {
  running s(echo);
  const std::string big = pattern(3 * 1024 * 1024, 7);
  const std::string odd = pattern(200000 + 65543 + 14, 9);
  struct piece {
    std::string bytes;
    milliseconds pause;
  };
  struct row {
    const char* name;
    std::vector<piece> pieces;
    std::string cl;
    std::string body;
  };
  std::vector<row> rows;
  {
    row r{"length, sent in pieces", {}, std::to_string(big.size()), big};
    r.pieces.push_back({"POST /up HTTP/1.1\r\nHost: 127.0.0.1:47736\r\nContent-Length: " +
                            std::to_string(big.size()) + "\r\n\r\n",
                        20ms});
    for (std::size_t off = 0; off < big.size(); off += 700000) {
      r.pieces.push_back({big.substr(off, 700000), 10ms});
    }
    rows.push_back(r);
  }
  {
    // Chunks of 1 B to 200 KB with pauses, so the handler's reads meet chunk
    // boundaries and half-received chunks.
    row r{"chunked, odd sizes", {{chunkedHeader("/up"), 20ms}}, "chunked", odd};
    const std::size_t sizes[] = {1, 200000, 3, 65543, 10};
    std::size_t off = 0;
    for (const auto n : sizes) {
      r.pieces.push_back({chunk(odd.substr(off, n)), 30ms});
      off += n;
    }
    r.pieces.push_back({"0\r\n\r\n", 0ms});
    rows.push_back(r);
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vt::rawClient c(s.port);
    for (const auto& p : r.pieces) {
      ASSERT_TRUE(c.send(p.bytes));
      std::this_thread::sleep_for(p.pause);
    }
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    const auto f = fields(a->body);
    EXPECT_EQ(f.at("cl"), r.cl) << "the length is known before the body is read";
    EXPECT_EQ(f.at("body"), std::to_string(r.body.size()));
    EXPECT_EQ(f.at("hash"), std::to_string(fnv(r.body)));
    EXPECT_GT(std::stoi(f.at("pieces")), 1);
    // The connection is reused afterwards.
    ASSERT_TRUE(c.send(get("/after")));
    const auto b = c.readAnswer();
    ASSERT_TRUE(b);
    EXPECT_EQ(fields(b->body).at("path"), "/after");
  }
}

TEST(HttpServer, LargeUpload) {
  running s(echo);
  constexpr std::size_t total = 128u * 1024 * 1024;
  const std::string block = pattern(1024 * 1024, 3);
  std::uint64_t want = fnvStart;
  for (std::size_t off = 0; off < total; off += block.size()) {
    want = fnv(want, reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
  }
  vt::rawClient c(s.port);
  const auto t = clock::now();
  ASSERT_TRUE(c.send("POST /big HTTP/1.1\r\nHost: 127.0.0.1:47736\r\nContent-Length: " +
                     std::to_string(total) + "\r\n\r\n"));
  for (std::size_t off = 0; off < total; off += block.size()) {
    ASSERT_TRUE(c.send(block, 60s)) << off;
  }
  const auto a = c.readAnswer(60s);
  const auto ms = msSince(t);
  ASSERT_TRUE(a);
  const auto f = fields(a->body);
  EXPECT_EQ(f.at("body"), std::to_string(total));
  EXPECT_EQ(f.at("hash"), std::to_string(want));
  std::printf("[ measure  ] 128 MiB upload in %lld ms (%.0f MB/s, handler reads of 64 KiB)\n", ms,
              total / 1e6 / (std::max<long long>(ms, 1) / 1e3));
}

TEST(HttpServer, ExpectContinue) {
  running s([](responseWriter& w, request& r) {
    if (r.path == "/refuse") {
      w.setHeader("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(413);
      w.write("too large\n");
      return;
    }
    echo(w, r);
  });
  const std::string expect = "Expect: 100-continue\r\n";
  {
    SCOPED_TRACE("the handler reads: 100 first, then the answer");
    vt::rawClient c(s.port);
    const std::string req = post("/up", "hello", expect);
    ASSERT_TRUE(c.send(req.substr(0, req.size() - 5)));
    const auto cont = c.readAnswer(5s);
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("hello"));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(fields(a->body).at("body"), "5");
    EXPECT_FALSE(a->has("Connection"));
    ASSERT_TRUE(c.send(get("/again")));
    EXPECT_TRUE(c.readAnswer());
  }
  {
    SCOPED_TRACE("chunked and expecting");
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(chunkedHeader("/up", expect)));
    const auto cont = c.readAnswer(5s);
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    ASSERT_TRUE(c.send(chunk("abc") + "0\r\n\r\n"));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(fields(a->body).at("body"), "3");
  }
  {
    SCOPED_TRACE("the handler answers without reading: no 100, and the connection closes");
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send("POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 209715200\r\n" +
                       expect + "\r\n"));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_EQ(c.readUntilClose(5s).value_or("(no close)"), "");
  }
  struct row {
    const char* name;
    std::string request;
  };
  const row direct[] = {
      {"empty body", post("/up", "", expect)},
      {"HTTP/1.0", "POST /up HTTP/1.0\r\nContent-Length: 5\r\n" + expect + "\r\nhello"},
  };
  for (const auto& r : direct) {
    SCOPED_TRACE(r.name);
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(r.request));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << "no 100 expected";
  }
}

TEST(HttpServer, BodyLeftUnread) {
  running s([](responseWriter& w, request& r) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.write("ignored " + r.path + "\n");
  });
  auto chunked = [](std::size_t n) {
    std::string s = chunkedHeader("/ignore");
    for (std::size_t off = 0; off < n; off += 10000) s += chunk(pattern(10000, unsigned(off)));
    return s + "0\r\n\r\n";
  };
  struct row {
    const char* name;
    std::string request;
    bool kept;
  };
  // A small remainder is read and dropped so the connection can be reused;
  // a large one closes it, and the answer still arrives whole.
  const row rows[] = {
      {"1000 bytes", post("/ignore", pattern(1000)), true},
      {"200 KiB", post("/ignore", pattern(200 * 1024)), true},
      {"chunked 30 KB", chunked(30000), true},
      {"1 MiB", post("/ignore", pattern(1024 * 1024)), false},
      {"chunked 600 KB", chunked(600000), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(r.request));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ignored /ignore\n");
    if (r.kept) {
      EXPECT_FALSE(a->has("Connection"));
      ASSERT_TRUE(c.send(get("/next")));
      const auto b = c.readAnswer();
      ASSERT_TRUE(b);
      EXPECT_EQ(b->body, "ignored /next\n");
    } else {
      EXPECT_EQ(a->header("Connection"), "close");
      EXPECT_TRUE(c.readUntilClose(5s));
    }
  }
}

// What a connection buffers of a chunked body's framing is bounded by the
// header limit: an endless size line, extension or trailer, or extensions
// that add up, end the connection once about that much has arrived, whether
// the handler reads the body or leaves it to be drained.
TEST(HttpServer, ChunkFramingIsBounded) {
  const std::string over(20 * 1024, 'e');  // past the limit, never finished
  std::string manyExtensions;
  for (int i = 0; i < 8; ++i) manyExtensions += "1;x=" + std::string(3000, 'v') + "\r\na\r\n";
  struct row {
    const char* name;
    std::string body;  // after the chunked header; never ends when refused
    bool refused;
  };
  const row rows[] = {
      {"endless size line", "1" + std::string(20 * 1024, '0'), true},
      {"endless extension", "5;" + over, true},
      {"endless trailer", chunk("abc") + "0\r\nX-Trailer: " + over, true},
      {"many trailer fields", chunk("abc") + "0\r\n" + [] {
         std::string t;
         for (int i = 0; i < 2000; ++i) t += "X-" + std::to_string(i) + ": v\r\n";
         return t;
       }(), true},
      {"extensions adding up", manyExtensions, true},
      {"extension under the limit", "3;x=" + std::string(12000, 'v') + "\r\nabc\r\n0\r\n\r\n",
       false},
      {"trailer under the limit",
       chunk("abc") + "0\r\nX-Trailer: " + std::string(12000, 't') + "\r\n\r\n", false},
  };
  struct mode {
    const char* name;
    bool reads;
  };
  for (const mode m : {mode{"handler reads", true}, mode{"left to drain", false}}) {
    std::atomic<int> calls{0};
    running s([&, reads = m.reads](responseWriter& w, request& r) {
      ++calls;
      if (reads) {
        echo(w, r);
        return;
      }
      w.setHeader("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(401);
      w.write("no\n");
    });
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(m.name) + ": " + r.name);
      vt::rawClient c(s.port);
      ASSERT_TRUE(c.send(chunkedHeader("/up") + r.body));
      const auto raw = c.readUntilClose(r.refused ? 5s : 300ms);
      if (!r.refused) {
        EXPECT_FALSE(raw) << "the connection stays open";
        continue;
      }
      ASSERT_TRUE(raw) << "the connection stays open";
      // Reading: the server's own 431, the handler's answer dropped.
      // Draining: the handler's answer, then the close.
      EXPECT_EQ(raw->substr(0, 12), m.reads ? "HTTP/1.1 431" : "HTTP/1.1 401") << *raw;
      EXPECT_NE(raw->find("Connection: close\r\n"), std::string::npos) << *raw;
      EXPECT_EQ(raw->find("HTTP/1.1", 1), std::string::npos) << "one answer only";
    }
    EXPECT_EQ(calls.load(), static_cast<int>(std::size(rows)));
  }
}

// The framing allowance is each request's own: on a kept-alive connection,
// requests that each stay under the limit are all served, though together
// they pass it.
TEST(HttpServer, ChunkFramingIsCountedPerRequest) {
  running s(echo);
  vt::rawClient c(s.port);
  const std::string body = "3;x=" + std::string(12000, 'v') + "\r\nabc\r\n0\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.send(chunkedHeader("/up") + body));
    const auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_EQ(fields(a->body)["body"], "3");
    EXPECT_FALSE(a->has("Connection"));
  }
}

// ------------------------------------------------------------ cancellation

// Reads the body, then waits up to `patience` for the request to be
// cancelled; records when it saw the cancel and what its read returned.
struct waiter {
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
  const row rows[] = {
      {"no body", get("/wait"), true, false},
      {"body read", post("/wait", "abc"), true, false},
      {"body cut short", post("/wait", std::string(100, 'x')).substr(0, 120), true, true},
      {"pipelined request instead", get("/wait"), false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto w = std::make_shared<waiter>();
    w->patience = r.closes ? 3000ms : 1200ms;
    running s([w](responseWriter& rw, request& rq) { (*w)(rw, rq); });
    vt::rawClient c(s.port);
    ASSERT_TRUE(c.send(r.request));
    ASSERT_TRUE(eventually([&] { return w->started > 0; }));
    std::this_thread::sleep_for(300ms);
    const auto acted = clock::now();
    if (r.closes) {
      c.close();
      ASSERT_TRUE(eventually([&] { return w->cancelledAt != -2; }));
      EXPECT_GE(w->cancelledAt, 0) << "never cancelled";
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
    EXPECT_GE(w->cancelledAt, 700);
    EXPECT_LT(w->cancelledAt, 2000);
    if (r.dribble) {
      EXPECT_GE(w->readFailedAt, 700);
      EXPECT_LT(w->readFailedAt, 2000);
    }
    EXPECT_TRUE(c.readUntilClose(5s));
  }
}

// ------------------------------------------------------------------ time-outs

TEST(HttpServer, HeaderAndIdleTimeouts) {
  settings cfg;
  cfg.readHeaderTimeout = 600ms;
  cfg.idleTimeout = 500ms;
  running s(echo, cfg);
  const std::string req = get("/t");

  // Sends `bytes` in eight pieces spread over about `span`.
  auto dribble = [](vt::rawClient& c, std::string_view bytes, milliseconds span) {
    const std::size_t step = (bytes.size() + 7) / 8;
    for (std::size_t off = 0; off < bytes.size(); off += step) {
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

// ------------------------------------------------------------------ handlers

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

// The quick handler answers on the network thread what it can; the rest
// reaches the handler with a writer of its own, as if the quick one had
// never looked.
TEST(HttpServer, QuickHandlerAnswersWhatNeedsNoWaiting) {
  std::atomic<int> quickCalls{0}, slowCalls{0};
  std::atomic<bool> released{false}, blocking{false};
  running s(
      [&](responseWriter& w, request& r) {
        ++slowCalls;
        if (r.path == "/block") {
          blocking = true;
          eventually([&] { return released.load(); }, 10s);
        }
        echo(w, r);
      },
      {},
      [&](responseWriter& w, const request& r) {
        ++quickCalls;
        if (r.path == "/throw") throw std::runtime_error("boom");
        w.setHeader("X-Quick", "1");
        if (r.path == "/decline" || r.path == "/block") {
          w.write("leaked");
          return false;
        }
        w.setHeader("Content-Type", "text/plain");
        w.write("quick " + r.path);
        return true;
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
      {"declined", get("/decline"), 2, 1, "method=GET"},
      {"a body never goes to it", post("/q2", "abc"), 2, 2, "method=POST"},
      {"an empty declared body does", post("/q3", ""), 3, 2, "quick /q3"},
      {"a chunked one does not", chunkedHeader("/q4") + chunk("x") + chunk(""), 3, 3,
       "method=POST"},
      {"HEAD", "HEAD /q5 HTTP/1.1\r\nHost: h\r\n\r\n", 4, 3, "", true},
      {"same connection, again", get("/q6"), 5, 3, "quick /q6"},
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
    const bool quick = std::string_view(r.bodyStart).starts_with("quick") || r.head;
    EXPECT_EQ(a->has("X-Quick"), quick) << "a declining quick handler's headers leak";
    EXPECT_EQ(a->body.find("leaked"), std::string::npos);
    if (r.head) {
      EXPECT_EQ(a->header("Content-Length"), "9");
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

  // A handler that blocks delays no quick answer.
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

// Each connection's client is looked up once, on a thread of its own: a
// slow lookup holds back that connection's first request alone, and every
// request of the connection, quick or not, carries the verdict.
TEST(HttpServer, ClientLookupOncePerConnectionOffTheNetworkThread) {
  std::atomic<int> lookups{0};
  std::atomic<bool> release{false}, holding{false};
  settings cfg;
  cfg.checkPeer = [&](platform::tcpEndpoint, platform::tcpEndpoint) {
    if (++lookups == 1) {  // the first connection's: slow
      holding = true;
      eventually([&] { return release.load(); }, 10s);
      return peerVerdict::otherSession;
    }
    return peerVerdict::allow;
  };
  auto verdictName = [](peerVerdict v) {
    return v == peerVerdict::otherSession ? "other" : v == peerVerdict::allow ? "allow" : "?";
  };
  running s(
      [&](responseWriter& w, request& r) { w.write(std::string("slow ") + verdictName(r.peer)); },
      cfg,
      [&](responseWriter& w, const request& r) {
        if (r.path != "/quick") return false;
        w.write(std::string("quick ") + verdictName(r.peer));
        return true;
      });

  vt::rawClient first(s.port);
  ASSERT_TRUE(first.send(get("/quick")));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  // Its request waits for the lookup; another connection does not.
  vt::rawClient second(s.port);
  ASSERT_TRUE(second.send(get("/quick") + get("/slow")));
  for (const char* want : {"quick allow", "slow allow"}) {
    const auto a = second.readAnswer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, want);
  }
  EXPECT_FALSE(first.readAnswer(200ms)) << "answered before its client was known";
  release = true;
  for (const char* want : {"quick other", "slow other"}) {
    if (std::string_view(want) == "slow other") ASSERT_TRUE(first.send(get("/slow")));
    const auto a = first.readAnswer(5s);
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

// ------------------------------------------------------------------ shutdown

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

// A gate a handler waits at, bounded so that no test can hang on it.
struct gate {
  std::atomic<bool> open{false};
  std::atomic<int> arrived{0};
  void pass() {
    ++arrived;
    eventually([&] { return open.load(); }, 10s);
  }
};

TEST(HttpServer, ShutdownDeadlineLeavesStuckHandlersRunning) {
  auto g = std::make_shared<gate>();
  running s([g](responseWriter& w, request&) {
    g->pass();
    w.write("late");
  });
  vt::rawClient c(s.port);
  ASSERT_TRUE(c.send(get("/stuck")));
  ASSERT_TRUE(eventually([&] { return g->arrived > 0; }));
  const auto t = clock::now();
  EXPECT_FALSE(s.stop(clock::now() + 500ms));
  EXPECT_GE(msSince(t), 450);
  EXPECT_LT(msSince(t), 1500);
  // The server still runs: the late answer arrives, then the connection ends.
  g->open = true;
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
    auto g = std::make_shared<gate>();
    auto result = std::make_shared<std::atomic<int>>(0);  // 1 read ok, 2 failed
    auto srv = std::make_unique<running>(
        [g, result, first = r.readBeforeDestruction](responseWriter& w, request& rq) {
          if (first) ++g->arrived;
          else g->pass();
          std::uint8_t buf[16];
          auto n = rq.body->read(buf);
          *result = n ? 1 : 2;
          w.write("x");
        });
    vt::rawClient c(srv->port);
    // The body never comes.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return g->arrived > 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(srv->stop(clock::now() + 200ms));
    srv.reset();
    g->open = true;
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
    serveResult = raw->serve(echo);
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
    serveResult = raw->serve(echo);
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
}  // namespace velunara::http
