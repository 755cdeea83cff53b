/*
 * Drives a service with requests built from a `call`, either by calling it on the caller's thread
 * or over a real loopback connection. SetUp opens the catalog and then the service; serveLoopback
 * may follow, and stopLoopback takes the server down before the service and the fixture go.
 * Pairing prompts reach the test's answer through a hook. mu_ guards that answer and the latest
 * cancellation flag, because server threads use both.
 */
#include "support/service_fixture.h"

#include <cstdio>

#include "core/http/message.h"
#include "platform/platform.h"
#include "support/catalog_fixture.h"
#include "support/http_client.h"

namespace velunara::testing {

using namespace std::chrono_literals;

std::string reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::headerNameEquals(k, name)) return v;
  }
  return {};
}

std::string transportName(const ::testing::TestParamInfo<transport>& info) {
  return info.param == transport::direct ? "direct" : "loopback";
}

void PrintTo(transport how, std::ostream* out) {
  *out << (how == transport::direct ? "direct" : "loopback");
}

// `text` goes in unescaped, so a quote or backslash in it must be given as JSON writes it.
std::string errorText(std::string_view text) {
  return "{\"error\":\"" + std::string(text) + "\"}\n";
}

serviceTest::serviceTest() : answer_([](const std::string&) { return true; }) {}

// After TearDown this finds no server and returns; otherwise it joins serving_, as destroying a
// joinable thread would end the program.
serviceTest::~serviceTest() { stopLoopback(); }

void serviceTest::SetUp() {
  auto c = openCatalog(catalogDir(), os);
  ASSERT_TRUE(c) << c.error().text();
  fonts = std::move(*c);
  reopenService();
}

void serviceTest::TearDown() { stopLoopback(); }

std::string serviceTest::keysPath() const { return tmp.join(browsersFileName); }

std::optional<std::string> serviceTest::keysFile() const {
  auto text = platform::readFileIfExists(keysPath());
  if (!text) return std::nullopt;
  return *text;
}

// Replaces the whole file. A service already open needs reopenService to read it again.
void serviceTest::writeKeysFile(std::string_view content) const {
  auto f = platform::createTruncate(keysPath());
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_FALSE(
      f->write(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  ASSERT_FALSE(f->close());
}

void serviceTest::reopenService(serviceHooks hooks) {
  // Handlers read svc without a lock, so it may be replaced only while no server runs.
  ASSERT_FALSE(server_) << "the service is being served";
  ASSERT_FALSE(hooks.approve) << "the user answers through answerWith";
  hooks.approve = [this](const std::string& origin) {
    ++prompts_;
    std::function<bool(const std::string&)> f;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock but called without it: an answer may block on a latch, and the test
      // must still be able to call answerWith or lastCancelFlag meanwhile.
      f = answer_;
    }
    return f(origin);
  };
  auto s = openService(fonts, appDir(), std::move(hooks));
  ASSERT_TRUE(s) << s.error().text();
  svc = std::move(*s);
}

void serviceTest::answerWith(std::function<bool(const std::string& origin)> f) {
  std::lock_guard lock(mu_);
  answer_ = std::move(f);
}

void serviceTest::serveLoopback(http::settings settings, clientLookup lookUp) {
  ASSERT_FALSE(server_);
  server_ = std::make_unique<http::server>(settings);
  // Port 0 lets the system pick a free port, which is known only after listen.
  ASSERT_FALSE(server_->listen("127.0.0.1", 0));
  port_ = server_->port();
  // As the connector serves: what needs no waiting is answered on the
  // network thread, the rest on a handler thread.
  auto handle = [this](http::responseWriter& w, const http::request& r,
                       peerVerdict client) -> http::continuation {
    {
      std::lock_guard lock(mu_);
      // Stored before the service sees the request, so a test can get the flag while that request
      // is still waiting.
      lastCancel_ = r.cancelFlag;
    }
    http::continuation rest = svc->tryServeHTTP(w, r, client);
    if (!rest) return {};
    return [this, rest = std::move(rest)](http::responseWriter& w, http::request& r) mutable {
      ++handlersRunning_;
      rest(w, r);
      --handlersRunning_;
    };
  };
  serving_ = std::thread([this, handle, lookUp = std::move(lookUp)]() mutable {
    if (lookUp) {
      (void)server_->serve(http::perConnection<peerVerdict>{
          .lookUp = std::move(lookUp),
          .handle = [handle](http::responseWriter& w, const http::request& r,
                             const peerVerdict& client) { return handle(w, r, client); }});
    } else {
      (void)server_->serve([handle](http::responseWriter& w, const http::request& r) {
        return handle(w, r, peerVerdict::unknown);
      });
    }
  });
}

bool serviceTest::shutdownLoopback(std::chrono::steady_clock::time_point deadline) {
  if (!server_) return true;
  const bool all = server_->shutdown(deadline);
  // serving_ is joined here but server_ stays set, so stopLoopback still runs in full later; its
  // joinable() check avoids a second join.
  if (serving_.joinable()) serving_.join();
  return all;
}

void serviceTest::stopLoopback() {
  if (!server_) return;
  server_->shutdown(std::chrono::steady_clock::now() + 5s);
  if (serving_.joinable()) serving_.join();
  // Handlers use the service and this fixture; none may outlive them.
  if (!eventually([this] { return handlersRunning_ == 0; }, 20s)) {
    ADD_FAILURE() << "a handler is still running";
  }
  server_.reset();
}

std::shared_ptr<std::atomic<bool>> serviceTest::lastCancelFlag() const {
  std::lock_guard lock(mu_);
  return lastCancel_;
}

// Over loopback each call opens its own connection. A failure to connect, send or read is reported
// and gives a reply with status 0.
reply serviceTest::send(const call& c, transport how) {
  if (how == transport::direct) return direct(c);
  reply out;
  rawClient client(port_);
  if (!client.connected()) {
    ADD_FAILURE() << "cannot connect to port " << port_;
    return out;
  }
  std::string bytes = requestHead(c);
  bytes += c.chunked ? chunkedBody(c.body) : c.body;
  if (!client.send(bytes)) {
    ADD_FAILURE() << "cannot send " << c.method << " " << c.path;
    return out;
  }
  auto a = client.readAnswer(20s);
  if (!a) {
    ADD_FAILURE() << "no answer to " << c.method << " " << c.path;
    return out;
  }
  out.status = a->status;
  out.body = a->body;
  out.headers = a->headers;
  return out;
}

namespace {

// Leaves body and length to the caller. "-" drops Origin or Content-Type, while an empty string
// still gives an empty header. Path "/v1/fontes" with query "a=1" makes the target
// "/v1/fontes?a=1".
http::request requestOf(const call& c) {
  http::request r;
  r.method = c.method;
  r.path = c.path;
  r.rawQuery = c.query;
  r.target = c.path + (c.query.empty() ? "" : "?" + c.query);
  r.headers.emplace_back("Host", std::string(serviceHost));
  if (c.origin != "-") r.headers.emplace_back("Origin", c.origin);
  r.headers.emplace_back("X-Letravento", "1");
  if (!c.token.empty()) r.headers.emplace_back("Authorization", "Bearer " + c.token);
  if (c.contentType != "-") r.headers.emplace_back("Content-Type", c.contentType);
  return r;
}

}  // namespace

std::optional<reply> serviceTest::quick(const call& c) {
  http::request r = requestOf(c);
  http::responseWriter w;
  // A continuation that comes back is dropped without being run.
  if (svc->tryServeHTTP(w, r, peerVerdict::unknown)) return std::nullopt;
  return reply{w.status(), w.body(), w.headers()};
}

reply serviceTest::direct(const call& c, reader* body) {
  bytesReader own(std::vector<std::uint8_t>(c.body.begin(), c.body.end()));
  http::request r = requestOf(c);
  r.body = body ? *body : own;
  // The same condition as in requestHead, so both transports declare the same length; change them
  // together. An empty POST declares 0, an empty GET nothing, and `declared` wins over the real
  // size: 10 with the body "abc" announces seven bytes that never come.
  if (!c.chunked && (c.method == "POST" || !c.body.empty() || c.declared)) {
    r.contentLength = c.declared.value_or(c.body.size());
  }
  http::responseWriter w;
  svc->ServeHTTP(w, r);
  return reply{w.status(), w.body(), w.headers()};
}

std::string serviceTest::requestHead(const call& c) {
  std::string s = c.method + " " + c.path + (c.query.empty() ? "" : "?" + c.query) +
                  " HTTP/1.1\r\nHost: " + std::string(serviceHost) + "\r\n";
  if (c.origin != "-") s += "Origin: " + c.origin + "\r\n";
  s += "X-Letravento: 1\r\n";
  if (!c.token.empty()) s += "Authorization: Bearer " + c.token + "\r\n";
  if (c.contentType != "-") s += "Content-Type: " + c.contentType + "\r\n";
  if (c.chunked) {
    s += "Transfer-Encoding: chunked\r\n";
  } else if (c.method == "POST" || !c.body.empty() || c.declared) {
    s += "Content-Length: " + std::to_string(c.declared.value_or(c.body.size())) + "\r\n";
  }
  return s + "\r\n";
}

// `piece` must be above 0, or the loop would not advance. "hello" in pieces of 2 becomes chunks of
// 2, 2 and 1 bytes, each size in hexadecimal, then the last chunk of size 0. An empty body gives
// the last chunk alone.
std::string serviceTest::chunkedBody(std::string_view body, std::size_t piece) {
  std::string s;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    s.append(size).append(part).append("\r\n");
  }
  return s + "0\r\n\r\n";
}

std::string serviceTest::pairToken(transport how, const std::string& origin) {
  const reply a = send({.method = "POST", .path = "/v1/conectar", .origin = origin}, how);
  if (a.status != 200) {
    ADD_FAILURE() << "pairing answered " << a.status << " " << a.body;
    return {};
  }
  // {"token":"<64 digits>","version":"1.0.1"}
  const std::string prefix = "{\"token\":\"";
  // The prefix has 10 characters, so a body under 74 cannot hold the token. The token is cut out
  // by position and its digits are not checked.
  if (!a.body.starts_with(prefix) || a.body.size() < prefix.size() + 64) {
    ADD_FAILURE() << "pairing answer " << a.body;
    return {};
  }
  return a.body.substr(prefix.size(), 64);
}

}  // namespace velunara::testing
