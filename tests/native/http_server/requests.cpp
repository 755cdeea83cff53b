// Requests on kept-alive and pipelined connections, and older protocol versions.

#include "fixture.h"

namespace velunara::http::servertest {
namespace {

// All rows share one connection, so a row also checks that the request before it was consumed to
// its last byte: anything left of a body would be read as the start of the next request.
TEST(HttpServer, KeptAliveConnectionServesEachRequest) {
  running s(echo);
  vt::rawClient c(s.port);
  ASSERT_TRUE(c.connected());
  struct row {
    const char* name;
    std::string request;
    // Only the fields named here are compared; the echo may report more.
    std::map<std::string, std::string> want;
    // An answer to HEAD can announce a length but sends no body, so the reader must be told not to
    // wait for one.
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
    // An HTTP date has a fixed width: 5 characters for the weekday with its comma and space, 12
    // for day, month and year, 9 for the time and 3 for GMT, 29 in all.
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
    // HTTP/1.0 does not require a Host header, so this is served where an HTTP/1.1 request without
    // one gets a 400.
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
    // HTTP/1.0 closes by default, so the server has to say that it keeps the connection; the
    // second request then proves that it did.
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
  // Body lengths as the echo reports them: "abc" is 3, "xyzw" is 4, a GET has 0. A body cut at the
  // wrong byte would spoil its own size and the request after it.
  const char* sizes[] = {"3", "0", "4", "0"};
  for (int i = 0; i < 4; ++i) {
    const auto a = c.readAnswer();
    ASSERT_TRUE(a) << i;
    const auto f = fields(a->body);
    EXPECT_EQ(f.at("path"), paths[i]);
    EXPECT_EQ(f.at("body"), sizes[i]);
  }
}

}  // namespace
}  // namespace velunara::http::servertest
