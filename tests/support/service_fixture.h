// A service over a catalog in a real temporary directory and a recording
// driver, reached either by calling ServeHTTP directly with a hand-made
// request or through the real HTTP server on a loopback port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_layout.h"
#include "core/catalog/catalog.h"
#include "core/http/message.h"
#include "core/http/server.h"
#include "core/service/service.h"
#include "support/recording_driver.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace velunara::testing {

inline const std::string firstOrigin{allowedOrigins[0]};
inline const std::string secondOrigin{allowedOrigins[1]};

// A request as a test describes it. The gate's host and marker tests pass.
struct call {
  std::string method = "GET";
  std::string path = "/v1/fontes";  // directly: the decoded path; over HTTP: sent as is
  std::string query;                // raw, without '?'
  std::string origin = firstOrigin;
  std::string token;                // sent as "Bearer " + token when not empty
  std::string contentType = "-";    // "-": no Content-Type header
  std::string body;
  // The declared length of a POST; c.body's length unless given here.
  std::optional<std::uint64_t> declared;
  bool chunked = false;  // no declared length; over HTTP sent in chunks
};

struct reply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of `name` (case ignored), "" when absent.
  std::string header(std::string_view name) const;
};

enum class transport { direct, loopback };
std::string transportName(const ::testing::TestParamInfo<transport>& info);
void PrintTo(transport how, std::ostream* out);

// Opens a latch and joins a thread, however the test ends, so a request
// blocked on the latch never outlives the test.
struct releaseAndJoin {
  latch& l;
  std::thread& t;
  ~releaseAndJoin() {
    l.open();
    if (t.joinable()) t.join();
  }
};

class serviceTest : public ::testing::Test {
 protected:
  serviceTest();
  ~serviceTest() override;

  void SetUp() override;
  void TearDown() override;

  // The application directory (holds navegadores.json) and the catalog's.
  std::string appDir() const { return tmp.path(); }
  std::string catalogDir() const { return tmp.join(catalogDirName); }
  std::string keysPath() const;
  // navegadores.json's content; nullopt when it does not exist.
  std::optional<std::string> keysFile() const;
  void writeKeysFile(std::string_view content) const;

  // Opens a new service over the catalog, reading navegadores.json again,
  // with `hooks`; the user answers every pairing prompt through answerWith,
  // so `hooks.approve` stays unset. Serving over loopback must not have
  // started.
  void reopenService(serviceHooks hooks = {});

  // The user's answer to every pairing prompt; true unless a test changes
  // it. Called on the request's thread.
  void answerWith(std::function<bool(const std::string& origin)> f);
  int prompts() const { return prompts_; }

  // Looks up the clients of a round of connections (lookUpClients, or a
  // stand-in).
  using clientLookup =
      std::function<std::vector<peerVerdict>(std::span<const platform::tcpConnection>)>;
  // Starts the real HTTP server on a free loopback port. With `lookUp`,
  // each connection's client is looked up first and the gate given its
  // verdict, as the connector serves; without, every client is unknown.
  void serveLoopback(http::settings settings = {}, clientLookup lookUp = {});
  // The real server's shutdown under `deadline`: whether every request was
  // answered by then. The server itself stays until the test ends, so that
  // what still runs on its connections goes on.
  bool shutdownLoopback(std::chrono::steady_clock::time_point deadline);
  std::uint16_t port() const { return port_; }
  // The cancellation flag of the latest request that reached the server's
  // handler, or null.
  std::shared_ptr<std::atomic<bool>> lastCancelFlag() const;

  // Sends `c` by `how`: directly through ServeHTTP, or over loopback
  // (serveLoopback() must have run).
  reply send(const call& c, transport how);
  // ServeHTTP on a request built from `c`, reading the body from `body`
  // when given, else from c.body.
  reply direct(const call& c, reader* body = nullptr);
  // tryServeHTTP alone on a request built from `c`, its body unread: the
  // answer the network thread gives by itself, or nullopt when it leaves
  // the request to a handler thread.
  std::optional<reply> quick(const call& c);
  // The request head as it goes on the wire, up to and including the blank
  // line, with the framing of c.declared and c.chunked.
  static std::string requestHead(const call& c);
  // c.body in the chunked coding, in chunks of at most `piece` bytes, with
  // the last chunk.
  static std::string chunkedBody(std::string_view body, std::size_t piece = 65536);

  // Pairs `origin` by `how` with the user approving and returns the token;
  // "" (and a test failure) when pairing did not answer 200.
  std::string pairToken(transport how, const std::string& origin = firstOrigin);

  tempDir tmp;
  recordingDriver os;
  std::shared_ptr<catalog> fonts;
  std::unique_ptr<service> svc;

 private:
  void stopLoopback();

  mutable std::mutex mu_;
  std::function<bool(const std::string&)> answer_;
  std::atomic<int> prompts_{0};
  std::shared_ptr<std::atomic<bool>> lastCancel_;

  std::unique_ptr<http::server> server_;
  std::thread serving_;
  std::uint16_t port_ = 0;
  std::atomic<int> handlersRunning_{0};
};

// A serviceTest run once per transport.
class transportTest : public serviceTest, public ::testing::WithParamInterface<transport> {
 protected:
  void SetUp() override {
    serviceTest::SetUp();
    if (GetParam() == transport::loopback) serveLoopback();
  }
  reply send(const call& c) { return serviceTest::send(c, GetParam()); }
  std::string pairToken(const std::string& origin = firstOrigin) {
    return serviceTest::pairToken(GetParam(), origin);
  }
};

// The JSON error answer's body as written: {"error":"..."} and a line feed.
std::string errorText(std::string_view text);

}  // namespace velunara::testing
