// What the server answers by itself, before any handler: malformed requests and
// headers over the limit.

#include "fixture.h"

namespace velunara::http::servertest {
namespace {

// The counting handler serves all the cases, so one check of the counter at the end covers them
// together. Each case opens its own connection, because the refusal it expects closes the one it
// came on.
TEST(HttpServer, RefusesBadRequestsBeforeTheHandler) {
  std::atomic<int> calls{0};
  running s([&](responseWriter& w, request& r) {
    ++calls;
    echo(w, r);
  });
  // These refusals carry no Content-Length: the body ends where the connection does, which is why
  // the rows compare everything read up to the close.
  const std::string tail = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request" + tail + "400 Bad Request";
  // The reason stands twice, in the status line and in the body: badWith("malformed Host header")
  // begins with "HTTP/1.1 400 Bad Request: malformed Host header" and ends with "400 Bad Request:
  // malformed Host header".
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
    // The fallback text keeps a connection left open apart from one closed without a byte, which
    // reads as an empty string.
    EXPECT_EQ(c.readUntilClose(5s).value_or("(no close)"), r.answer);
  }
  {
    SCOPED_TRACE("unknown expectation");
    vt::rawClient c(s.port);
    // This refusal has another shape, a Content-Length of 0 and no body, so it is read as a framed
    // answer first; the read after it must then find the close and no stray bytes.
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
  // In bytes, 16 KiB is 16384: 16000 stays 384 under it and must pass, while 17408 is 17 KiB, 512
  // past the top of the band at 16896, and must be refused.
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
  // Three rows expect 200, so the handler must have run three times: a refused header that still
  // reached it would raise the count.
  EXPECT_EQ(calls.load(), served);
}

}  // namespace
}  // namespace velunara::http::servertest
