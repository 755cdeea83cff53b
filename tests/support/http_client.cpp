#include "support/http_client.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace velunara::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using errorCode = boost::system::error_code;
using clock = std::chrono::steady_clock;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The sizes must be compared first, because std::equal with three iterators reads as many
// characters of `b` as `a` has.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lower(x) == lower(y); });
}

// Time left until the deadline, never negative. Loops pass it to each read, so many small reads
// share one limit instead of each getting the full timeout.
std::chrono::milliseconds left(clock::time_point deadline) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  return std::max(d, std::chrono::milliseconds(0));
}

}  // namespace

std::string httpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first match wins when a header is repeated. An absent header and an empty one both give
    // ""; has() tells them apart.
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool httpAnswer::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalFold(h.first, name); });
}

// Blocking calls are not portable with time limits, so every operation is
// asynchronous on a private io_context run for at most the time allowed.
struct rawClient::impl {
  // Declared before the socket, which uses it and so must be destroyed first.
  net::io_context ioc{1};
  tcp::socket sock{ioc};
  bool connected = false;
  std::string in;  // received, not yet consumed

  // Runs the io_context until `done` or the time runs out; in the latter
  // case cancels the pending operation and waits for it to finish.
  bool runUntil(const bool& done, std::chrono::milliseconds timeout) {
    // An io_context that ran out of work stays stopped, and run_for() would return at once without
    // this.
    ioc.restart();
    ioc.run_for(timeout);
    if (done) return true;
    errorCode ignored;
    sock.cancel(ignored);
    ioc.restart();
    // The handlers write to local variables of the calling function, so the cancelled operation
    // must complete before returning; otherwise a later run would write to a dead stack frame.
    ioc.run();
    return false;
  }

  // Reads what arrives next into `in`. ok: bytes came; otherwise the error
  // (net::error::timed_out when the time ran out).
  errorCode readSome(std::chrono::milliseconds timeout, std::size_t most = 65536) {
    char buf[65536];
    bool done = false;
    errorCode result;
    std::size_t got = 0;
    sock.async_read_some(net::buffer(buf, std::min(most, sizeof buf)), [&](const errorCode& ec, std::size_t n) {
      done = true;
      result = ec;
      got = n;
    });
    if (!runUntil(done, timeout)) {
      // The read may have completed just as it was cancelled. Its bytes are kept, so a timeout
      // loses nothing from the stream.
      in.append(buf, got);
      return net::error::timed_out;
    }
    in.append(buf, got);
    if (!result && got == 0) return net::error::eof;
    return result;
  }
};

rawClient::rawClient(std::uint16_t port, std::chrono::milliseconds timeout,
                     std::size_t receiveBuffer)
    : p_(std::make_unique<impl>()) {
  bool done = false;
  errorCode result;
  const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  if (receiveBuffer > 0) {
    // Before the connection exists: the window offered in the handshake is
    // sized from it.
    errorCode ignored;
    // The option can only be set on an open socket, so it is opened here rather than by
    // async_connect.
    p_->sock.open(tcp::v4(), ignored);
    p_->sock.set_option(
        net::socket_base::receive_buffer_size(static_cast<int>(receiveBuffer)), ignored);
  }
  p_->sock.async_connect(ep, [&](const errorCode& ec) {
    done = true;
    result = ec;
  });
  p_->connected = p_->runUntil(done, timeout) && !result;
  if (p_->connected) {
    errorCode ignored;
    p_->sock.set_option(tcp::no_delay(true), ignored);
  }
}

rawClient::~rawClient() { close(); }

bool rawClient::connected() const { return p_->connected; }

std::uint16_t rawClient::localPort() const {
  errorCode ec;
  const auto local = p_->sock.local_endpoint(ec);
  // 0 stands for no local endpoint, as after close().
  return ec ? 0 : local.port();
}

bool rawClient::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  bool done = false;
  errorCode result;
  // async_write goes on until all bytes are sent or an error occurs. After a false result, part of
  // `bytes` may already have reached the server.
  net::async_write(p_->sock, net::buffer(bytes.data(), bytes.size()),
                   [&](const errorCode& ec, std::size_t) {
                     done = true;
                     result = ec;
                   });
  return p_->runUntil(done, timeout) && !result;
}

// Reads one answer and leaves whatever follows it in `in`, so answers on a kept-open connection
// can be read one by one. `head` says the request was HEAD, whose answer may announce a length
// without sending a body. On a timeout or a closed connection the bytes received so far stay in
// `in`.
std::optional<httpAnswer> rawClient::readAnswer(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = clock::now() + timeout;
  std::string& in = p_->in;
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (p_->readSome(left(deadline))) return std::nullopt;
  }
  httpAnswer a;
  const std::string head_ = in.substr(0, end);
  std::size_t lineEnd = head_.find("\r\n");
  a.statusLine = head_.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long, with the status code starting at offset 9.
  if (a.statusLine.size() < 12 || a.statusLine.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  a.status = std::atoi(a.statusLine.c_str() + 9);
  // lineEnd is npos when the status line stands alone, and becomes npos again after the last
  // header, which has no line break of its own in head_.
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head_.find("\r\n", start);
    const std::string line = head_.substr(start, lineEnd == std::string::npos
                                                     ? std::string::npos
                                                     : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), value);
  }
  std::size_t bodyLen = 0;
  // These answers end at the blank line whatever Content-Length says; waiting for a body would run
  // into the deadline.
  const bool noBody = head || (a.status >= 100 && a.status < 200) || a.status == 204 ||
                      a.status == 304;
  if (!noBody && a.has("Content-Length")) {
    bodyLen = std::strtoull(a.header("Content-Length").c_str(), nullptr, 10);
  }
  // The 4 is the blank line's "\r\n\r\n": with the header ending at offset 100 and a length of 20,
  // the answer takes 124 bytes.
  const std::size_t total = end + 4 + bodyLen;
  while (in.size() < total) {
    if (p_->readSome(left(deadline))) return std::nullopt;
  }
  a.raw = in.substr(0, total);
  a.body = in.substr(end + 4, bodyLen);
  in.erase(0, total);
  return a;
}

std::optional<std::string> rawClient::readUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  for (;;) {
    const errorCode ec = p_->readSome(left(deadline));
    // Only a timeout is a failure, and it leaves the bytes in `in`. Any other error, a reset as
    // well as an orderly close, counts as the end of the connection.
    if (ec == net::error::timed_out) return std::nullopt;
    if (ec) break;
  }
  return std::exchange(p_->in, std::string());
}

std::optional<std::size_t> rawClient::readSome(std::size_t most,
                                              std::chrono::milliseconds timeout) {
  const std::size_t before = p_->in.size();
  const errorCode ec = p_->readSome(timeout, most);
  if (ec && ec != net::error::timed_out) return std::nullopt;
  // Counts what this call added, not what is waiting in `in`. A timeout therefore gives 0 or the
  // bytes that just made it, while nullopt means the connection ended or failed.
  return p_->in.size() - before;
}

void rawClient::setReceiveBuffer(std::size_t bytes) {
  errorCode ignored;
  p_->sock.set_option(net::socket_base::receive_buffer_size(static_cast<int>(bytes)), ignored);
}

void rawClient::shutdownSend() {
  errorCode ignored;
  // Closes the sending direction only: the server sees the end of input, and its answer can still
  // be read.
  p_->sock.shutdown(tcp::socket::shutdown_send, ignored);
}

void rawClient::close() {
  errorCode ignored;
  p_->sock.close(ignored);
}

}  // namespace velunara::testing
