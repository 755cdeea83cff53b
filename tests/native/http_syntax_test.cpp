// The HTTP/1.1 text rules, case by case.

#include "core/http/syntax.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/http/query.h"
#include "core/text/ascii.h"

namespace velunara::http {
namespace {

// A plus turns into a space only when the flag is set, and an escaped plus stays a plus even then:
// "a+b%2B" gives "a b+". Replacing pluses after decoding would lose that difference.
TEST(HttpSyntax, PercentDecode) {
  struct row {
    std::string in;
    bool plusIsSpace;
    // No value means the whole input is refused, as for an escape cut short or with a digit that
    // is not hexadecimal. A decoded NUL is an ordinary byte, so its row needs a string built with
    // an explicit length.
    std::optional<std::string> out;
  };
  const row rows[] = {
      {"", false, ""},
      {"/a%41b", false, "/aAb"},
      {"%e2%82%AC", false, "\xe2\x82\xac"},
      {"%00", false, std::string(1, '\0')},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%4g", true, std::nullopt},
      {"100%", true, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(percentDecode(r.in, r.plusIsSpace), r.out);
  }
  // The query reader uses the same rules.
  EXPECT_EQ(unescapeQueryComponent("a+%41"), "a A");
  EXPECT_EQ(unescapeQueryComponent("%x1"), std::nullopt);
}

TEST(HttpSyntax, Targets) {
  struct row {
    std::string method, target;
    std::optional<std::string> path;
    std::string query;
  };
  // The path comes out decoded and the query stays raw: "/a%20b?c%20d" gives "/a b" and "c%20d". A
  // broken escape therefore refuses the target when it is in the path, but passes through when it
  // is in the query.
  const row rows[] = {
      {"GET", "/", "/", ""},
      {"GET", "/v1/fontes?x=1&y", "/v1/fontes", "x=1&y"},
      {"GET", "/a%20b?c%20d", "/a b", "c%20d"},
      {"GET", "/?", "/", ""},
      {"GET", "http://127.0.0.1:47736/p?q", "/p", "q"},
      {"GET", "http://h", "", ""},
      {"GET", "x-y+z.1://h?q", "", "q"},
      {"OPTIONS", "*", "*", ""},
      {"CONNECT", "h:443", "", ""},
      {"GET", "", std::nullopt, ""},
      {"GET", "h:443", std::nullopt, ""},
      {"GET", "://h/p", std::nullopt, ""},
      {"GET", "1http://h/p", std::nullopt, ""},
      {"GET", "/a%zz", std::nullopt, ""},
      {"GET", "/ok?bad%zz", "/ok", "bad%zz"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.target);
    const auto t = parseTarget(r.method, r.target);
    // Once both sides agree on having a value, the skip below also protects the dereference of
    // r.path.
    ASSERT_EQ(t.has_value(), r.path.has_value());
    if (!t) continue;
    EXPECT_EQ(t->path, *r.path);
    EXPECT_EQ(t->rawQuery, r.query);
  }
}

TEST(HttpSyntax, TokensNamesAndHosts) {
  // A token must match a whole list element, whatever its letter case, once spaces and tabs around
  // it are dropped. A substring search would wrongly find "close" in "closed".
  EXPECT_TRUE(hasToken("100-continue", "100-continue"));
  EXPECT_TRUE(hasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(hasToken(" \tclose\t ", "close"));
  EXPECT_FALSE(hasToken("closed", "close"));
  EXPECT_FALSE(hasToken("", "close"));
  EXPECT_FALSE(hasToken("c lose", "close"));

  EXPECT_TRUE(validHeaderName("X-Letravento"));
  EXPECT_TRUE(validHeaderName("a!#$%&'*+-.^_`|~9"));
  EXPECT_FALSE(validHeaderName(""));
  EXPECT_FALSE(validHeaderName("Bad Name"));
  EXPECT_FALSE(validHeaderName("Bad:Name"));
  EXPECT_FALSE(validHeaderName("N\xc3\xa3o"));

  EXPECT_TRUE(validHostHeader("127.0.0.1:47736"));
  EXPECT_TRUE(validHostHeader("[::1]:80"));
  // An empty host value is valid here; a header that is absent is a separate case, with its own
  // 400 answer below.
  EXPECT_TRUE(validHostHeader(""));
  EXPECT_FALSE(validHostHeader("a b"));
  EXPECT_FALSE(validHostHeader("a/b"));
  EXPECT_FALSE(validHostHeader("h\xc3\xa9"));

  EXPECT_TRUE(ascii::equalFold("Content-LENGTH", "content-length"));
  // These are the UTF-8 bytes of an upper and a lower case accented letter; only A to Z may fold.
  EXPECT_FALSE(ascii::equalFold("\xc3\x89", "\xc3\xa9")) << "ASCII only";
  EXPECT_FALSE(ascii::equalFold("ab", "abc"));
  EXPECT_EQ(ascii::hexDigit('F'), 15);
  EXPECT_EQ(ascii::hexDigit('a'), 10);
  EXPECT_EQ(ascii::hexDigit('9'), 9);
  EXPECT_EQ(ascii::hexDigit('g'), -1);
}

TEST(HttpSyntax, DatesAndReasons) {
  using namespace std::chrono;
  const sys_days day = year(2026) / December / 15;
  // The 999 milliseconds are cut off, not rounded, so the seconds stay at 07.
  EXPECT_EQ(httpDate(day + hours(9) + minutes(5) + seconds(7) + milliseconds(999)),
            "Tue, 15 Dec 2026 09:05:07 GMT");
  EXPECT_EQ(httpDate(sys_days(year(2000) / February / 29)), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(httpDate(sys_days(year(1970) / January / 1)), "Thu, 01 Jan 1970 00:00:00 GMT");

  EXPECT_EQ(reasonPhrase(200), "OK");
  EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(reasonPhrase(431), "Request Header Fields Too Large");
  // A code without a known phrase still gets a text, built from its number.
  EXPECT_EQ(reasonPhrase(299), "status code 299");
}

TEST(HttpSyntax, AnswerHead) {
  struct row {
    const char* name;
    int status;
    std::string body;
    bool head;
    // 11 stands for HTTP/1.1 and 10 for HTTP/1.0. It is the request's version: the status line
    // says HTTP/1.1 for both, and only the Connection header depends on it.
    unsigned version;
    bool closeAfter;
    std::string expected;  // the head, with "D" as the date
  };
  const row rows[] = {
      {"plain", 200, "hi", false, 11, false,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 2\r\n\r\n"},
      {"closing", 404, "", false, 11, true,
       "HTTP/1.1 404 Not Found\r\nX-A: 1\r\nDate: D\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
      {"HTTP/1.0 kept", 200, "", false, 10, false,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 0\r\nConnection: "
       "keep-alive\r\n\r\n"},
      {"HTTP/1.0 closing", 200, "", false, 10, true,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"no content", 204, "", false, 11, false, "HTTP/1.1 204 No Content\r\nX-A: 1\r\nDate: D\r\n\r\n"},
      {"HEAD without body", 200, "", true, 11, false, "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\n\r\n"},
      {"HEAD with body", 200, "abc", true, 11, false,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 3\r\n\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    responseWriter w;
    w.setHeader("X-A", "1");
    // This and the next three headers must all be missing from the output; the length written is
    // that of the body, 2 for "hi".
    w.setHeader("Content-Length", "99");  // the server's to set
    w.setHeader("Connection", "upgrade");
    w.setHeader("Transfer-Encoding", "chunked");
    w.setHeader("Bad Name", "x");
    w.writeHeader(r.status);
    w.write(r.body);
    std::string out;
    // Connection appears only where the answer departs from the version's default: "close" when a
    // 1.1 connection ends, "keep-alive" when a 1.0 connection stays open.
    appendAnswerHead(out, w, r.head, r.version, r.closeAfter, "D");
    EXPECT_EQ(out, r.expected);
    // A HEAD answer may announce a length, 3 for "abc", and still carry no body, so the length
    // header cannot tell whether body bytes follow.
    EXPECT_EQ(answerCarriesBody(w, r.head), r.status != 204 && !r.head);
  }

  // A handler's Date stays; line breaks in values cannot forge headers.
  responseWriter w;
  w.setHeader("Date", "mine");
  // CR and LF each become one space, hence the two spaces in the expected line.
  w.setHeader("X-B", "a\r\nSet-Cookie: x");
  std::string out;
  appendAnswerHead(out, w, false, 11, false, "D");
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nDate: mine\r\nX-B: a  Set-Cookie: x\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpSyntax, OwnAnswers) {
  // These answers carry no Content-Length: the closing connection marks the end of the body.
  EXPECT_EQ(headerTooLargeAnswer(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_EQ(badRequestAnswer("missing required Host header"),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host "
            "header");
  // The first 30 characters are exactly the status line with its CRLF.
  EXPECT_EQ(unsupportedCodingAnswer().substr(0, 30), "HTTP/1.1 501 Not Implemented\r\n");
}

}  // namespace
}  // namespace velunara::http
