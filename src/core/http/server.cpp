// The HTTP server on Boost.Beast. Every socket, timer and parser belongs to
// the one network thread; handler threads reach it only through net::post.
// Nothing on the network thread blocks.

#include "core/http/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/platform.h"

namespace velunara::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using clock = std::chrono::steady_clock;
using errorCode = boost::system::error_code;

const error& serverClosed() {
  static const error e = error::make("http: Server closed");
  return e;
}

namespace {

// Body reads ask the socket for up to this much at once; without it Beast
// reads in 512-byte pieces and uploads crawl.
constexpr std::size_t bodyReadReserve = 64 * 1024;
// An unread body remainder below this is read and dropped after the handler,
// so the connection can be kept; a larger one closes the connection.
constexpr std::uint64_t maxPostHandlerDrain = 256 * 1024;

// The answers the server gives by itself before any handler runs, byte for
// byte as Go's net/http writes them.
constexpr std::string_view errorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string plainAnswer(std::string_view statusLine, std::string_view body) {
  std::string s = "HTTP/1.1 ";
  s.append(statusLine).append(errorHeaders).append(body);
  return s;
}

std::string statusAnswer(int code, std::string_view reason, std::string_view text) {
  const std::string line = std::to_string(code) + " " + std::string(reason) + ": " +
                           std::string(text);
  return plainAnswer(line, line);
}

const std::string& answer431() {
  static const std::string s = plainAnswer("431 Request Header Fields Too Large",
                                           "431 Request Header Fields Too Large");
  return s;
}

const std::string& answer400() {
  static const std::string s = plainAnswer("400 Bad Request", "400 Bad Request");
  return s;
}

const std::string& answer501() {
  static const std::string s =
      plainAnswer("501 Not Implemented", "Unsupported transfer encoding");
  return s;
}

std::string badRequest(std::string_view text) { return statusAnswer(400, "Bad Request", text); }

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

// True when the comma-separated header value holds `token`, ignoring case.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves %XX escapes; '+' stays as it is. False on a malformed escape.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (in.size() - i < 3) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Splits a request target into its decoded path and its raw query. Accepts
// the origin form ("/p?q"), the absolute form ("http://h/p?q"), "*" and, for
// CONNECT, an authority. False for anything else or a bad escape.
bool parseTarget(std::string_view method, std::string_view target, std::string& path,
                 std::string& rawQuery) {
  path.clear();
  rawQuery.clear();
  if (target.empty()) return false;
  std::string_view rest = target;
  if (rest.front() != '/') {
    if (rest == "*") {
      path = "*";
      return true;
    }
    if (method == "CONNECT") return true;
    // scheme "://" authority [ "/" path ] [ "?" query ]
    const auto colon = rest.find("://");
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = rest[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!alpha && !(i > 0 && other)) return false;
    }
    const auto start = rest.find_first_of("/?", colon + 3);
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  const auto q = rest.find('?');
  if (q != std::string_view::npos) rawQuery = std::string(rest.substr(q + 1));
  return percentDecode(rest.substr(0, q), path);
}

// Go's rule for the bytes of a Host header value.
bool validHostHeader(std::string_view h) {
  for (const char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// IMF-fixdate, as the Date header wants it. Pure arithmetic, so it is safe on
// any thread (gmtime is not).
std::string httpDate(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  static constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const weekday wd{day};
  const hh_mm_ss hms{floor<seconds>(now - day)};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                dayNames[wd.c_encoding()], unsigned(ymd.day()),
                monthNames[unsigned(ymd.month()) - 1], int(ymd.year()),
                int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()));
  return buf;
}

// The reason phrases Go writes, so status lines read as Go's do.
std::string reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "status code " + std::to_string(code);
  }
}

bool bodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

// The bytes of the handler's answer, with the headers the server owns.
std::string buildAnswer(const responseWriter& w, bool head, unsigned version, bool closeAfter) {
  const int code = w.status();
  std::string s = "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) + "\r\n";
  bool hasDate = false;
  for (const auto& [name, value] : w.headers()) {
    if (!validHeaderName(name) || equalFold(name, "Content-Length") ||
        equalFold(name, "Connection") || equalFold(name, "Transfer-Encoding")) {
      continue;
    }
    if (equalFold(name, "Date")) hasDate = true;
    s.append(name).append(": ");
    // A line break in a value would let the handler's data forge headers.
    for (const char c : value) s.push_back(c == '\r' || c == '\n' ? ' ' : c);
    s.append("\r\n");
  }
  if (!hasDate) s.append("Date: ").append(httpDate(std::chrono::system_clock::now())).append("\r\n");
  const bool bodyAllowed = bodyAllowedForStatus(code);
  if (bodyAllowed && (!head || !w.body().empty())) {
    s.append("Content-Length: ").append(std::to_string(w.body().size())).append("\r\n");
  }
  if (closeAfter) {
    if (version >= 11) s.append("Connection: close\r\n");
  } else if (version == 10) {
    s.append("Connection: keep-alive\r\n");
  }
  s.append("\r\n");
  if (bodyAllowed && !head) s.append(w.body());
  return s;
}

error ioError(const errorCode& ec) { return error::make(ec.message()); }

// One body read by a handler thread, completed once by the network thread
// (or, when the server is torn down, by whoever drops it).
struct bridgeCall {
  std::span<std::uint8_t> out;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<std::size_t, error>> result;

  void complete(std::expected<std::size_t, error> r) {
    {
      std::lock_guard lk(mu);
      if (result) return;
      result = std::move(r);
    }
    cv.notify_one();
  }
  std::expected<std::size_t, error> wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return result.has_value(); });
    return *result;
  }
};

// Owns a pending call; a call dropped unanswered (its handler destroyed with
// the io_context, or a connection that went away) fails instead of hanging.
class callHandle {
 public:
  callHandle() = default;
  explicit callHandle(std::shared_ptr<bridgeCall> c) : call_(std::move(c)) {}
  callHandle(callHandle&& o) noexcept : call_(std::move(o.call_)) {}
  callHandle& operator=(callHandle&& o) noexcept {
    if (this != &o) {
      fail(serverClosed());
      call_ = std::move(o.call_);
    }
    return *this;
  }
  ~callHandle() { fail(serverClosed()); }

  explicit operator bool() const { return call_ != nullptr; }
  std::span<std::uint8_t> out() const { return call_->out; }
  void complete(std::expected<std::size_t, error> r) {
    if (call_) std::exchange(call_, nullptr)->complete(std::move(r));
  }
  void fail(const error& e) { complete(std::unexpected(e)); }

 private:
  std::shared_ptr<bridgeCall> call_;
};


class connection;

}  // namespace

namespace detail {

struct serverCore : std::enable_shared_from_this<serverCore> {
  explicit serverCore(settings s)
      : cfg(s),
        ioc(std::make_unique<net::io_context>(1)),
        work(net::make_work_guard(*ioc)),
        acceptor(std::in_place, *ioc),
        acceptRetry(std::in_place, *ioc) {}

  // Posts `f` to the network thread unless the server is being destroyed.
  // Any thread. False when it was dropped.
  template <class F>
  bool post(F&& f) {
    std::lock_guard lk(mu);
    if (ioStopped) return false;
    net::post(*ioc, std::forward<F>(f));
    return true;
  }

  // Runs `f` on the network thread and returns its result. Not for use on
  // the network thread itself.
  template <class F>
  auto runOnNetwork(F f) -> decltype(f()) {
    std::promise<decltype(f())> p;
    auto fut = p.get_future();
    post([&] { p.set_value(f()); });
    return fut.get();
  }

  // Network thread only, unless noted.
  error doListen(std::string_view address, std::uint16_t port);
  void startAccept();
  void onAccept(const errorCode& ec, tcp::socket s);
  void finishServe(const error& e);  // any thread holding no lock
  void applyShutdown();
  void changeBusy(int delta);        // any thread holding no lock

  const settings cfg;
  std::unique_ptr<net::io_context> ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread netThread;

  // Network thread only.
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  std::shared_ptr<const handler> h;
  std::unordered_set<std::shared_ptr<connection>> connections;

  std::atomic<std::uint16_t> boundPort{0};
  std::atomic<bool> shuttingDown{false};

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  bool ioStopped = false;  // the network thread is gone; post nothing more
  bool listening = false;
  bool serving = false;
  bool serveDone = false;
  error serveResult;
  bool shutdownApplied = false;
  std::size_t busy = 0;  // connections reading, handling or answering a request
};

}  // namespace detail

namespace {

struct exchange;

// The request body as the handler reads it: each read is carried out by the
// network thread, straight into the handler's buffer, while the handler's
// thread waits.
class bodyStream final : public reader {
 public:
  explicit bodyStream(exchange& ex) : ex_(ex) {}
  std::expected<std::size_t, error> read(std::span<std::uint8_t> out) override;

  std::shared_ptr<detail::serverCore> core;
  std::weak_ptr<connection> conn;
  bool hasBody = false;

 private:
  exchange& ex_;
  bool ended_ = false;  // handler thread only
};

// What a handler thread holds of its request. It shares no socket state, so it
// may outlive the connection and the network thread.
struct exchange {
  exchange() : body(*this) {}
  request req;
  responseWriter w;
  bodyStream body;
};

// One accepted connection and the request it is serving. Network thread only.
class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(detail::serverCore& c, tcp::socket s)
      : c_(c), sock_(std::move(s)), phaseTimer_(*c.ioc), requestTimer_(*c.ioc) {}

  void start(clock::time_point acceptedAt) {
    t0_ = acceptedAt;
    waitForRequest(acceptedAt + c_.cfg.readHeaderTimeout);
  }

  // The server is shutting down: a connection waiting for a request goes
  // now; a busy one closes after its answer.
  void onShutdown() {
    if (phase_ == phase::waiting) close();
  }

  void bodyRead(const exchange* ex, callHandle call);
  void handlerDone(bool ok);

  // The network thread is gone: fail a handler's pending body read.
  void abandon() { call_.fail(serverClosed()); }

 private:
  enum class phase {
    waiting,    // for a request's first byte
    header,     // reading a request header
    handling,   // the handler runs
    draining,   // dropping the body the handler left unread
    writing,    // the answer
    resuming,   // waiting for the watch read to end before the next header
    lingering,  // sent FIN, dropping what still arrives
    closed
  };

  void waitForRequest(clock::time_point deadline);
  void readDetect();
  void onDetect(const errorCode& ec, std::size_t n);
  void append(std::size_t n);
  void beginHeader();
  void onHeader(const errorCode& ec);
  void dispatch();
  void bodyStep();
  void onBody(errorCode ec);
  void startDrain();
  void drainStep();
  void writeAnswer();
  void writeRaw(std::string bytes);
  void onWritten(const errorCode& ec);
  void linger();
  void close();
  void setBusy(bool b);
  void markCancelled() {
    if (ex_) ex_->req.cancelFlag->store(true);
  }

  void armPhase(clock::time_point at);
  void cancelPhase() {
    ++phaseGen_;
    phaseTimer_.cancel();
  }
  void armRequest(clock::time_point at);
  void cancelRequest() {
    ++requestGen_;
    requestTimer_.cancel();
  }
  void onRequestTimeout();

  detail::serverCore& c_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  net::steady_timer phaseTimer_;    // header, idle and linger deadlines
  net::steady_timer requestTimer_;  // the whole request's read deadline
  std::uint64_t phaseGen_ = 0;
  std::uint64_t requestGen_ = 0;
  // Close detection and the wait for a request's first byte read here, never
  // into buf_, so buf_ is never resized under a pending read.
  std::array<char, 1024> detect_{};
  bool detectPending_ = false;
  phase phase_ = phase::waiting;
  bool busy_ = false;
  bool firstRequest_ = true;
  clock::time_point t0_;
  std::string lastMethod_;

  // The request being served.
  std::shared_ptr<exchange> ex_;
  callHandle call_;  // the handler's pending body read
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAliveAsked_ = true;
  bool bodyDone_ = true;
  bool expectContinue_ = false;
  bool wroteContinue_ = false;
  bool readFailed_ = false;  // a body read failed or the read time-out passed
  error readError_;
  bool closeAfter_ = false;
  std::unique_ptr<std::uint8_t[]> drainBuf_;
  std::uint64_t drained_ = 0;
  std::string out_;
};

std::expected<std::size_t, error> bodyStream::read(std::span<std::uint8_t> out) {
  if (!hasBody || ended_ || out.empty()) return 0;
  auto call = std::make_shared<bridgeCall>();
  call->out = out;
  const bool posted =
      core->post([conn = conn, ex = &ex_, h = callHandle(call)]() mutable {
        if (auto c = conn.lock()) c->bodyRead(ex, std::move(h));
      });
  if (!posted) return std::unexpected(serverClosed());
  auto r = call->wait();
  if (r && *r == 0) ended_ = true;
  return r;
}

// ------------------------------------------------------------ connection

void connection::setBusy(bool b) {
  if (busy_ == b) return;
  busy_ = b;
  c_.changeBusy(b ? 1 : -1);
}

void connection::armPhase(clock::time_point at) {
  const auto gen = ++phaseGen_;
  phaseTimer_.expires_at(at);
  phaseTimer_.async_wait([self = shared_from_this(), gen](const errorCode& ec) {
    if (ec || gen != self->phaseGen_ || self->phase_ == phase::closed) return;
    // The header, idle or linger time ran out: close without an answer.
    self->close();
  });
}

void connection::armRequest(clock::time_point at) {
  const auto gen = ++requestGen_;
  requestTimer_.expires_at(at);
  requestTimer_.async_wait([self = shared_from_this(), gen](const errorCode& ec) {
    if (ec || gen != self->requestGen_ || self->phase_ == phase::closed) return;
    self->onRequestTimeout();
  });
}

void connection::onRequestTimeout() {
  if (phase_ != phase::handling && phase_ != phase::draining) return;
  // As if the client had gone: the request is cancelled, further body reads
  // fail, and the connection closes after the answer.
  readFailed_ = true;
  if (!readError_) readError_ = error::make("i/o timeout");
  closeAfter_ = true;
  markCancelled();
  errorCode ignored;
  sock_.cancel(ignored);
}

void connection::waitForRequest(clock::time_point deadline) {
  phase_ = phase::waiting;
  setBusy(false);
  if (c_.shuttingDown) {
    close();
    return;
  }
  armPhase(deadline);
  if (!detectPending_) readDetect();
}

void connection::readDetect() {
  detectPending_ = true;
  sock_.async_read_some(net::buffer(detect_),
                        [self = shared_from_this()](const errorCode& ec, std::size_t n) {
                          self->onDetect(ec, n);
                        });
}

void connection::append(std::size_t n) {
  auto mb = buf_.prepare(n);
  std::memcpy(mb.data(), detect_.data(), n);
  buf_.commit(n);
}

void connection::onDetect(const errorCode& ec, std::size_t n) {
  detectPending_ = false;
  switch (phase_) {
    case phase::closed:
      return;
    case phase::waiting:
      if (ec || n == 0) {
        close();
        return;
      }
      append(n);
      // A kept-alive connection's time limits run from its next request's
      // first byte; a new connection's from its acceptance.
      if (!firstRequest_) t0_ = clock::now();
      beginHeader();
      return;
    case phase::resuming:
      if (!ec && n > 0) append(n);
      beginHeader();
      return;
    case phase::lingering:
      if (ec) {
        close();
        return;
      }
      readDetect();  // discard what the client still sends
      return;
    default:
      // A request is being served.
      if (!ec && n > 0) {
        append(n);  // the next, pipelined request: keep it and stop watching
        return;
      }
      if (ec == net::error::operation_aborted) return;  // the read time-out
      // End of stream or reset: the client went away.
      closeAfter_ = true;
      markCancelled();
      return;
  }
}

void connection::beginHeader() {
  phase_ = phase::header;
  setBusy(true);
  // Like Go, drop up to four line breaks that some clients send after a POST.
  if (lastMethod_ == "POST") {
    std::size_t skip = 0;
    const auto* p = static_cast<const char*>(buf_.data().data());
    while (skip < 4 && skip < buf_.size() && (p[skip] == '\r' || p[skip] == '\n')) ++skip;
    buf_.consume(skip);
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(c_.cfg.headerLimit, std::numeric_limits<std::uint32_t>::max())));
  // Not boost::none: in Boost 1.74 that refuses every body with a length.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  armPhase(t0_ + c_.cfg.readHeaderTimeout);
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](const errorCode& ec, std::size_t) {
                             self->onHeader(ec);
                           });
}

void connection::onHeader(const errorCode& ec) {
  if (phase_ == phase::closed) return;
  cancelPhase();
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      writeRaw(answer431());
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
               ec != bhttp::error::short_read) {
      writeRaw(answer400());
    } else {
      close();  // end of stream, time-out or a socket error: no answer
    }
    return;
  }
  dispatch();
}

void connection::dispatch() {
  const auto& msg = parser_->get();
  const std::string method(sv(msg.method_string()));
  const std::string target(sv(msg.target()));
  version_ = msg.version();

  auto ex = std::make_shared<exchange>();
  request& req = ex->req;
  if (!parseTarget(method, target, req.path, req.rawQuery)) {
    writeRaw(answer400());
    return;
  }
  const auto te = msg.count(bhttp::field::transfer_encoding);
  if (te > 0 && (te != 1 || !equalFold(sv(msg[bhttp::field::transfer_encoding]), "chunked"))) {
    writeRaw(answer501());
    return;
  }
  const auto hosts = msg.count(bhttp::field::host);
  if (version_ >= 11 && hosts == 0 && method != "CONNECT") {
    writeRaw(badRequest("missing required Host header"));
    return;
  }
  if (hosts > 1) {
    writeRaw(badRequest("too many Host headers"));
    return;
  }
  if (hosts == 1 && !validHostHeader(sv(msg[bhttp::field::host]))) {
    writeRaw(badRequest("malformed Host header"));
    return;
  }

  req.method = method;
  req.target = target;
  for (const auto& f : msg) {
    req.headers.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
  }
  const bool chunked = parser_->chunked();
  if (!chunked) req.contentLength = parser_->content_length().value_or(0);
  req.body = &ex->body;
  ex->body.core = c_.shared_from_this();
  ex->body.conn = weak_from_this();
  ex->body.hasBody = !parser_->is_done();

  ex_ = ex;
  head_ = method == "HEAD";
  keepAliveAsked_ = parser_->keep_alive();
  bodyDone_ = parser_->is_done();
  wroteContinue_ = false;
  readFailed_ = false;
  readError_ = error();
  closeAfter_ = false;
  lastMethod_ = method;

  const std::string expect = req.header("Expect");
  expectContinue_ = false;
  if (hasToken(expect, "100-continue")) {
    expectContinue_ = version_ >= 11 && !bodyDone_;
  } else if (!expect.empty()) {
    ex->w = responseWriter();
    ex->w.writeHeader(417);
    closeAfter_ = true;
    writeAnswer();
    return;
  }

  phase_ = phase::handling;
  armRequest(t0_ + c_.cfg.readTimeout);
  if (bodyDone_ && !detectPending_) readDetect();

  auto h = c_.h;
  try {
    std::thread([core = c_.shared_from_this(), h, ex] {
      bool ok = true;
      try {
        (*h)(ex->w, ex->req);
      } catch (...) {
        ok = false;
      }
      // Report through the io_context; never signal a waiter and exit from a
      // detached thread (under Wine such a wake-up can be lost).
      core->post([ex, ok] {
        if (auto conn = ex->body.conn.lock()) conn->handlerDone(ok);
      });
    }).detach();
  } catch (...) {
    ex->w = responseWriter();
    ex->w.writeHeader(500);
    closeAfter_ = true;
    handlerDone(true);
  }
}

void connection::bodyRead(const exchange* ex, callHandle call) {
  if (phase_ != phase::handling || ex != ex_.get()) {
    call.fail(error::make("http: body read after the request ended"));
    return;
  }
  if (call_) {
    call.fail(error::make("http: concurrent body reads"));
    return;
  }
  if (readFailed_) {
    call.fail(readError_);
    return;
  }
  if (bodyDone_) {
    call.complete(0);
    return;
  }
  call_ = std::move(call);
  if (expectContinue_ && !wroteContinue_) {
    wroteContinue_ = true;
    net::async_write(sock_, net::buffer(continueLine),
                     [self = shared_from_this()](const errorCode& ec, std::size_t) {
                       if (self->phase_ == phase::closed) return;
                       if (ec) {
                         self->readFailed_ = true;
                         self->readError_ = ioError(ec);
                         self->closeAfter_ = true;
                         self->markCancelled();
                         self->call_.fail(self->readError_);
                         return;
                       }
                       if (self->readFailed_) {
                         self->call_.fail(self->readError_);
                         return;
                       }
                       self->bodyStep();
                     });
    return;
  }
  bodyStep();
}

void connection::bodyStep() {
  // Safe here: no read into buf_ is pending while the body is being read.
  if (buf_.capacity() < bodyReadReserve) buf_.reserve(bodyReadReserve);
  auto& body = parser_->get().body();
  const auto out = call_.out();
  body.data = out.data();
  body.size = out.size();
  body.more = true;
  bhttp::async_read_some(sock_, buf_, *parser_,
                         [self = shared_from_this()](errorCode ec, std::size_t) {
                           self->onBody(ec);
                         });
}

void connection::onBody(errorCode ec) {
  if (phase_ == phase::closed) return;
  auto& body = parser_->get().body();
  const std::size_t got = call_.out().size() - body.size;
  body.data = nullptr;
  body.size = 0;
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    readFailed_ = true;
    if (!readError_) {
      readError_ = (ec == bhttp::error::partial_message || ec == net::error::eof)
                       ? error::make("unexpected EOF")
                       : ioError(ec);
    }
    closeAfter_ = true;
    markCancelled();
    if (got > 0) {
      call_.complete(got);  // the error comes with the next read
    } else {
      call_.fail(readError_);
    }
    return;
  }
  if (parser_->is_done()) {
    bodyDone_ = true;
    if (!detectPending_) readDetect();
  } else if (got == 0) {
    bodyStep();  // only a chunk header was parsed
    return;
  }
  call_.complete(got);
}

void connection::handlerDone(bool ok) {
  if (phase_ != phase::handling) return;
  call_.fail(error::make("http: body read after the request ended"));
  const int code = ex_->w.status();
  if (!ok || code < 100 || code > 999) {
    // A failed handler leaves no answer, as a panicking Go handler does.
    close();
    return;
  }
  if (!keepAliveAsked_ || c_.shuttingDown) closeAfter_ = true;
  if (auto conn = ex_->w.header("Connection"); conn && hasToken(*conn, "close")) {
    closeAfter_ = true;
  }
  if (!bodyDone_ && !closeAfter_) {
    const auto remaining = parser_->content_length_remaining();
    if (expectContinue_ && !wroteContinue_) {
      // The client still waits for "100 Continue"; its body may or may not
      // follow, so the connection cannot be reused.
      closeAfter_ = true;
    } else if (remaining && *remaining >= maxPostHandlerDrain) {
      closeAfter_ = true;
    } else {
      startDrain();
      return;
    }
  }
  writeAnswer();
}

void connection::startDrain() {
  phase_ = phase::draining;
  drained_ = 0;
  if (!drainBuf_) drainBuf_ = std::make_unique<std::uint8_t[]>(bodyReadReserve);
  if (buf_.capacity() < bodyReadReserve) buf_.reserve(bodyReadReserve);
  drainStep();
}

void connection::drainStep() {
  auto& body = parser_->get().body();
  body.data = drainBuf_.get();
  body.size = bodyReadReserve;
  body.more = true;
  bhttp::async_read_some(
      sock_, buf_, *parser_, [self = shared_from_this()](errorCode ec, std::size_t) {
        if (self->phase_ == phase::closed) return;
        auto& body = self->parser_->get().body();
        self->drained_ += bodyReadReserve - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
          self->closeAfter_ = true;
        } else if (self->parser_->is_done()) {
          self->bodyDone_ = true;
        } else if (self->drained_ > maxPostHandlerDrain) {
          self->closeAfter_ = true;
        } else {
          self->drainStep();
          return;
        }
        self->writeAnswer();
      });
}

void connection::writeAnswer() {
  cancelRequest();
  phase_ = phase::writing;
  setBusy(true);
  out_ = buildAnswer(ex_->w, head_, version_, closeAfter_);
  net::async_write(sock_, net::buffer(out_),
                   [self = shared_from_this()](const errorCode& ec, std::size_t) {
                     self->onWritten(ec);
                   });
}

void connection::writeRaw(std::string bytes) {
  phase_ = phase::writing;
  setBusy(true);
  closeAfter_ = true;
  out_ = std::move(bytes);
  net::async_write(sock_, net::buffer(out_),
                   [self = shared_from_this()](const errorCode& ec, std::size_t) {
                     self->onWritten(ec);
                   });
}

void connection::onWritten(const errorCode& ec) {
  if (phase_ == phase::closed) return;
  std::string().swap(out_);
  ex_.reset();
  parser_.reset();
  if (ec) {
    close();
    return;
  }
  if (closeAfter_ || c_.shuttingDown) {
    linger();
    return;
  }
  firstRequest_ = false;
  if (buf_.size() > 0) {
    t0_ = clock::now();  // a pipelined request is already here
    if (detectPending_) {
      // Two reads at once would split the stream between them.
      phase_ = phase::resuming;
      errorCode ignored;
      sock_.cancel(ignored);
      return;
    }
    beginHeader();
    return;
  }
  buf_.shrink_to_fit();
  waitForRequest(clock::now() + c_.cfg.idleTimeout);
}

void connection::linger() {
  // Closing with unread request bytes would reset the connection and could
  // destroy the answer: send FIN, then read and drop for a while.
  phase_ = phase::lingering;
  setBusy(false);
  errorCode ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  armPhase(clock::now() + c_.cfg.lingerTimeout);
  if (!detectPending_) readDetect();
}

void connection::close() {
  if (phase_ == phase::closed) return;
  phase_ = phase::closed;
  setBusy(false);
  cancelPhase();
  cancelRequest();
  errorCode ignored;
  sock_.close(ignored);
  call_.fail(error::make("http: connection closed"));
  c_.connections.erase(shared_from_this());
}

}  // namespace

// ------------------------------------------------------------ core

void detail::serverCore::changeBusy(int delta) {
  std::lock_guard lk(mu);
  busy += delta;
  if (busy == 0) cv.notify_all();
}

void detail::serverCore::finishServe(const error& e) {
  {
    std::lock_guard lk(mu);
    if (serveDone) return;
    serveDone = true;
    serveResult = e;
  }
  cv.notify_all();
}

error detail::serverCore::doListen(std::string_view address, std::uint16_t port) {
  if (acceptor->is_open()) return error::make("http: the server is listening already");
  errorCode ec;
  const auto ip = net::ip::make_address_v4(std::string(address), ec);
  if (ec) return ioError(ec);
  acceptor->open(tcp::v4(), ec);
  if (ec) return ioError(ec);
  // Never Asio's reuse_address default: on Windows it would let another
  // program bind the same port beside us.
  if (error e = platform::setListenerAddressPolicy(acceptor->native_handle()); e) {
    acceptor->close(ec);
    return e;
  }
  platform::makeNonInheritable(acceptor->native_handle());
  acceptor->bind(tcp::endpoint(ip, port), ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    errorCode ignored;
    acceptor->close(ignored);
    return ioError(ec);
  }
  boundPort = acceptor->local_endpoint(ec).port();
  std::lock_guard lk(mu);
  listening = true;
  return {};
}

void detail::serverCore::startAccept() {
  {
    std::lock_guard lk(mu);
    if (serveDone) return;
  }
  if (shuttingDown) {
    finishServe(serverClosed());
    return;
  }
  acceptor->async_accept(
      [this](const errorCode& ec, tcp::socket s) { onAccept(ec, std::move(s)); });
}

void detail::serverCore::onAccept(const errorCode& ec, tcp::socket s) {
  if (shuttingDown) {
    errorCode ignored;
    s.close(ignored);
    finishServe(serverClosed());
    return;
  }
  if (ec) {
    // Go's Serve rides out these by retrying with a growing pause.
    const bool temporary =
        ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory || ec == net::error::connection_aborted ||
        ec == net::error::connection_reset || ec == net::error::try_again ||
        ec == net::error::interrupted ||
        ec == boost::system::errc::too_many_files_open_in_system;
    if (temporary && acceptor->is_open()) {
      using std::chrono::milliseconds;
      acceptBackoff = acceptBackoff.count() == 0
                          ? milliseconds(5)
                          : std::min(acceptBackoff * 2, milliseconds(1000));
      acceptRetry->expires_after(acceptBackoff);
      acceptRetry->async_wait([this](const errorCode& e) {
        if (!e) startAccept();
      });
      return;
    }
    finishServe(ioError(ec));
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  platform::makeNonInheritable(s.native_handle());
  errorCode ignored;
  s.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<connection>(*this, std::move(s));
  connections.insert(conn);
  conn->start(clock::now());
  startAccept();
}

void detail::serverCore::applyShutdown() {
  errorCode ignored;
  acceptor->close(ignored);
  acceptRetry->cancel();
  finishServe(serverClosed());
  // Copy: closing removes connections from the set.
  const std::vector<std::shared_ptr<connection>> all(connections.begin(), connections.end());
  for (const auto& conn : all) conn->onShutdown();
  {
    std::lock_guard lk(mu);
    shutdownApplied = true;
  }
  cv.notify_all();
}

// ------------------------------------------------------------ server

server::server(settings s) : core_(std::make_shared<detail::serverCore>(s)) {
  core_->netThread = std::thread([c = core_.get()] { c->ioc->run(); });
}

server::~server() {
  detail::serverCore& c = *core_;
  {
    std::lock_guard lk(c.mu);
    c.ioStopped = true;
  }
  c.work.reset();
  c.ioc->stop();
  if (c.netThread.joinable()) c.netThread.join();
  // The network thread is gone; this thread now owns what it owned.
  for (const auto& conn : c.connections) conn->abandon();
  c.connections.clear();
  c.acceptRetry.reset();
  c.acceptor.reset();
  // Destroys every handler still queued; body reads waiting on them fail.
  c.ioc.reset();
  c.finishServe(serverClosed());
}

error server::listen(std::string_view address, std::uint16_t port) {
  return core_->runOnNetwork([&] { return core_->doListen(address, port); });
}

std::uint16_t server::port() const { return core_->boundPort; }

error server::serve(handler h) {
  detail::serverCore& c = *core_;
  {
    std::lock_guard lk(c.mu);
    if (c.shuttingDown || c.ioStopped) return serverClosed();
    if (!c.listening) return error::make("http: the server is not listening");
    if (c.serving) return error::make("http: the server is serving already");
    c.serving = true;
  }
  c.post([&c, hp = std::make_shared<const handler>(std::move(h))] {
    c.h = hp;
    c.startAccept();
  });
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.serveDone; });
  return c.serveResult;
}

bool server::shutdown(std::chrono::steady_clock::time_point deadline) {
  detail::serverCore& c = *core_;
  {
    std::lock_guard lk(c.mu);
    c.shuttingDown = true;
  }
  c.post([&c] { c.applyShutdown(); });
  std::unique_lock lk(c.mu);
  return c.cv.wait_until(lk, deadline,
                         [&] { return c.ioStopped || (c.shutdownApplied && c.busy == 0); });
}

void server::closeListener() {
  core_->runOnNetwork([c = core_.get()] {
    errorCode ignored;
    c->acceptor->close(ignored);
    return 0;
  });
}

}  // namespace velunara::http
