// What the HTTP server's tests share: a server serving on a loopback port,
// the raw requests they send and the handlers they install. The tests are
// black-box: raw bytes in, raw bytes out, every read bounded in time.
#pragma once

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
#include <type_traits>
#include <vector>

#include "core/http/server.h"
#include "support/http_client.h"
#include "support/waiting.h"

namespace velunara::http::servertest {

namespace vt = velunara::testing;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using vt::eventually;
using vt::latch;

inline long long msSince(clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(clock::now() - t).count();
}

// A server listening on a free loopback port and serving on a thread of its
// own; shut down when the object goes away.
class running {
 public:
  // Serves with `h` as the quick handler.
  explicit running(quickHandler h, settings s = {})
      : running(s, [h = std::move(h)](server& srv) mutable { return srv.serve(std::move(h)); }) {}
  // Serves every request on a handler thread, with a handler that returns
  // nothing (the quick handler passes every request on to it).
  template <class H>
    requires std::is_void_v<std::invoke_result_t<H&, responseWriter&, request&>>
  explicit running(H h, settings s = {}) : running(onWorker(handler(std::move(h))), s) {}
  // Serves with each connection's client looked up first.
  template <class Context>
  explicit running(perConnection<Context> p, settings s = {})
      : running(s, [p = std::move(p)](server& srv) mutable { return srv.serve(std::move(p)); }) {}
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
  running(settings s, std::function<error(server&)> serve) : srv(s) {
    listenError = srv.listen("127.0.0.1", 0);
    port = srv.port();
    thread_ = std::thread([this, serve = std::move(serve)] {
      result = serve(srv);
      served = true;
    });
  }

  std::thread thread_;
};

inline std::uint64_t fnv(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}
constexpr std::uint64_t fnvStart = 0xcbf29ce484222325ULL;

inline std::uint64_t fnv(std::string_view s) {
  return fnv(fnvStart, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Deterministic bytes that are not all alike.
inline std::string pattern(std::size_t n, std::uint32_t salt = 1) {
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

inline std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:47736\r\n" +
         std::string(extra) + "\r\n";
}

inline std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:47736\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

inline std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

inline std::string chunkedHeader(std::string_view target, std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1:47736\r\nTransfer-Encoding: chunked\r\n" +
         std::string(extra) + "\r\n";
}

// A GET whose header block (request line to the empty line) is `n` bytes.
inline std::string requestOfHeaderSize(std::size_t n) {
  const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:47736\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(n - start.size() - end.size(), 'a') + end;
}

// What the echo handler saw, one "key=value" per line.
inline std::map<std::string, std::string> fields(const std::string& body) {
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
inline void echo(responseWriter& w, request& r) {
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

}  // namespace velunara::http::servertest
