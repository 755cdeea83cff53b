// Raw request bytes through the real HTTP server on a loopback port, with
// ServeHTTP over a catalog in a real directory and a recording driver as
// its handler. The input is sent on one connection, whose sending side is
// then shut. Rules: every answer ServeHTTP gives keeps checkAnswer's rules;
// the server ends the connection soon after the client's end (its time-outs
// bound every wait); every answer on the wire begins with an HTTP/1.1 status
// line; no handler is left running and no temporary file outlives its
// request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/http/server.h"
#include "support/harness.h"
#include "support/http_client.h"

using namespace velunara;
using namespace velunara::fuzzing;
using namespace std::chrono_literals;

namespace {

struct rig {
  serviceHarness h;
  http::server srv{http::settings{.readHeaderTimeout = 2000ms,
                                  .readTimeout = 4000ms,
                                  .idleTimeout = 2000ms,
                                  .lingerTimeout = 200ms}};
  std::thread serving;
  std::atomic<int> running{0};

  rig() {
    if (error err = srv.listen("127.0.0.1", 0)) violated("the server listens", err.text());
    serving = std::thread([this] {
      (void)srv.serve([this](http::responseWriter& w,
                             const http::request& r) -> http::continuation {
        http::continuation rest = h.svc->tryServeHTTP(w, r, peerVerdict::unknown);
        if (!rest) {
          answerContext ctx = h.context();
          ctx.concurrent = true;
          checkAnswer(r, w, ctx);
          return {};
        }
        return [this, rest = std::move(rest)](http::responseWriter& w,
                                              http::request& r) mutable {
          ++running;
          answerContext ctx = h.context();
          ctx.concurrent = true;
          teeReader body(&*r.body);
          r.body = body;
          ctx.body = &body;
          rest(w, r);
          checkAnswer(r, w, ctx);
          --running;
        };
      });
    });
  }
};

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static rig* g = [] {
    auto* made = new rig();  // lives for the whole run
    // libFuzzer ends with exit(): the network thread must be gone before
    // the statics it uses are destroyed. Those made later than the handler
    // below is registered are destroyed before it runs, so the paths that
    // make them run once first.
    (void)http::serverClosed();
    for (const std::string_view warmUp : {
             "GET / HTTP/1.1\r\nHost: 127.0.0.1:47736\r\n\r\n",
             "POST /v1/fontes HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
             "BAD\r\n\r\n"}) {
      testing::rawClient c(made->srv.port());
      (void)c.send(warmUp);
      c.shutdownSend();
      (void)c.readUntilClose(15s);
    }
    std::atexit([] {
      g->srv.shutdown(std::chrono::steady_clock::now() + 2s);
      if (g->serving.joinable()) g->serving.join();
    });
    return made;
  }();
  if (size == 0) return 0;
  // The first byte picks the user's answer to a pairing prompt.
  g->h.approves = (data[0] & 1) != 0;
  std::string bytes(asText(data + 1, size - 1));
  const answerContext ctx = g->h.context();
  for (std::size_t i = 0; i < ctx.tokens.size(); ++i) {
    const std::string mark = "@TOKEN" + std::to_string(i + 1) + "@";
    for (auto at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at)) {
      bytes.replace(at, mark.size(), ctx.tokens[i].second);
      at += ctx.tokens[i].second.size();
    }
  }

  {
    testing::rawClient c(g->srv.port());
    require(c.connected(), "the server accepts a connection");
    (void)c.send(bytes);  // the server may close early; what it sent still counts
    c.shutdownSend();
    const auto got = c.readUntilClose(15s);
    require(got.has_value(), "the server ends the connection after the client's end",
            bytes.substr(0, 500));
    std::string_view wire = *got;
    require(wire.empty() || wire.starts_with("HTTP/1.1 "),
            "an answer begins with an HTTP/1.1 status line", std::string(wire.substr(0, 200)));
  }
  require(waitFor([] { return g->running == 0; }, 15s), "every handler returns");
  g->h.tidy();
  return 0;
}
