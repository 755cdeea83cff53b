// Request bodies: streamed to the handler, large, expecting "100 Continue", left
// unread, and chunk framing bounded.

#include "fixture.h"

namespace velunara::http::servertest {
namespace {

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

// A request always has a body to read: one made by hand, as the service's
// tests and the fuzz targets make them, reads as at its end, and nothing can
// make it null.
TEST(HttpRequest, BodyIsNeverNull) {
  static_assert(!std::is_constructible_v<bodyRef, std::nullptr_t>);
  static_assert(!std::is_assignable_v<bodyRef&, reader*>);
  const request r;
  std::uint8_t buf[8];
  for (int i = 0; i < 2; ++i) {
    const auto n = r.body->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
}

}  // namespace
}  // namespace velunara::http::servertest
