// One accepted connection: the state machine that reads each request header
// with Beast's parser, hands the request to a handler thread, feeds the body
// bridge, drains what the handler left unread and writes the answer. Every
// member is used on the network thread only.
//
// What a connection buffers is bounded by the header limit: the header
// itself, and in a chunked body each size line and the trailer, which have to
// be whole before the parser can use them. The framing a chunked body carries
// beyond its data also counts against that limit, so that a client cannot
// keep the connection busy with size lines and extensions alone.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/ascii.h"
#include "core/http/body_bridge.h"
#include "core/http/server_core.h"
#include "core/http/syntax.h"

namespace velunara::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using clock = std::chrono::steady_clock;

namespace {

// An unread body remainder below this is read and dropped after the handler,
// so the connection can be kept; a larger one closes the connection.
constexpr std::uint64_t maxPostHandlerDrain = 256 * 1024;
// Dropped body bytes are read into a buffer of this size.
constexpr std::size_t drainBufferSize = 64 * 1024;
// The framing each chunk may carry for free, on top of twice its data
// (Go's allowance): ordinary clients never come near the limit.
constexpr std::uint64_t chunkFramingAllowance = 16;
// An answer buffer larger than this is not kept for the next request.
constexpr std::size_t keptAnswerCapacity = 64 * 1024;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// A completion condition for writing `total` bytes that offers the socket
// everything left on each write. Asio's own conditions offer at most 64 KiB
// at a time, which costs a large answer a system call and a trip through the
// event loop per 64 KiB.
auto allAtOnce(std::size_t total) {
  return [total](const errorCode& ec, std::size_t written) -> std::size_t {
    return ec ? 0 : total - written;
  };
}

}  // namespace

class connection;

// What a handler thread holds of its request. It shares no socket state, so
// it may outlive the connection and the network thread.
struct exchange {
  request req;
  responseWriter w;
  bodyStream body;
  std::weak_ptr<connection> conn;
};

class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(serverCore& c, tcp::socket s)
      : c_(c),
        sock_(std::move(s)),
        bufferLimit_(std::max<std::size_t>(c.cfg.headerLimit, 1024)),
        buf_(bufferLimit_),
        timer_(*c.ioc) {
    // Synchronous writes fail at once rather than wait (see writeAnswer).
    errorCode ignored;
    sock_.non_blocking(true, ignored);
    onChunkHeader_ = [this](std::uint64_t size, beast::string_view ext, errorCode& ec) {
      countFraming(size, ext.size(), ec);
    };
  }

  void start(clock::time_point acceptedAt) {
    t0_ = acceptedAt;
    waitForRequest(acceptedAt + c_.cfg.readHeaderTimeout);
  }

  void onShutdown() {
    if (phase_ == phase::waiting) close();
  }
  void abandon() { call_.fail(serverClosed()); }

  void bodyRead(const exchange* ex, callHandle call);
  void handlerDone(bool ok);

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
  bool append(std::size_t n);
  void beginHeader();
  void onHeader(const errorCode& ec);
  void dispatch();
  bool answerQuickly();
  void bodyStep();
  void onDirectBody(const errorCode& ec, std::size_t n);
  void onChunkedBody(errorCode ec);
  void bodyEnded();
  void bodyFailed(const errorCode& ec);
  void framingTooLarge();
  void countFraming(std::uint64_t size, std::size_t extSize, errorCode& ec);
  void startDrain();
  void drainStep();
  void onDrained(errorCode ec, std::size_t n);
  void writeAnswer();
  void writeRaw(std::string_view bytes);
  void onWritten(const errorCode& ec);
  void linger();
  void close();
  void setBusy(bool b);
  void markCancelled() {
    if (ex_) ex_->req.cancelFlag->store(true);
  }

  // Deadlines are kept here and watched by one timer, which is only moved
  // earlier, never later: a request on a kept-alive connection then costs
  // no timer change at all, and a timer that fires early re-arms itself
  // for what is left.
  void armPhase(clock::time_point at) {
    phaseDeadline_ = at;
    watchDeadlines();
  }
  void cancelPhase() { phaseDeadline_ = clock::time_point::max(); }
  void armRequest(clock::time_point at) {
    requestDeadline_ = at;
    watchDeadlines();
  }
  void cancelRequest() { requestDeadline_ = clock::time_point::max(); }
  void watchDeadlines();
  void onTimer();
  void onRequestTimeout();

  serverCore& c_;
  tcp::socket sock_;
  // The most a connection buffers of what the client sent.
  const std::size_t bufferLimit_;
  // Kept from one request to the next; it never grows past bufferLimit_.
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::function<void(std::uint64_t, beast::string_view, errorCode&)> onChunkHeader_;
  net::steady_timer timer_;
  bool timerPending_ = false;
  clock::time_point timerAt_;
  // Header, idle and linger deadline: the connection closes unanswered.
  clock::time_point phaseDeadline_ = clock::time_point::max();
  // The whole request's read deadline: the request is cancelled.
  clock::time_point requestDeadline_ = clock::time_point::max();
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
  callHandle call_;           // the handler's pending body read
  std::size_t filled_ = 0;    // bytes of call_'s buffer filled so far
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAliveAsked_ = true;
  bool chunked_ = false;
  std::uint64_t bodyLeft_ = 0;  // of a body with a declared length
  bool bodyDone_ = true;
  std::uint64_t framing_ = 0;   // chunk framing beyond the allowance
  bool framingExceeded_ = false;
  bool expectContinue_ = false;
  bool wroteContinue_ = false;
  bool readFailed_ = false;  // a body read failed or the read time-out passed
  error readError_;
  bool closeAfter_ = false;
  std::unique_ptr<std::uint8_t[]> drainBuf_;
  std::uint64_t drained_ = 0;
  std::string out_;
};

void openConnection(serverCore& core, tcp::socket s) {
  auto conn = std::make_shared<connection>(core, std::move(s));
  core.connections.insert(conn);
  conn->start(clock::now());
}

void shutdownConnection(connection& c) { c.onShutdown(); }
void abandonConnection(connection& c) { c.abandon(); }

void connection::setBusy(bool b) {
  if (busy_ == b) return;
  busy_ = b;
  c_.changeBusy(b ? 1 : -1);
}

void connection::watchDeadlines() {
  const auto next = std::min(phaseDeadline_, requestDeadline_);
  if (next == clock::time_point::max() || (timerPending_ && timerAt_ <= next)) return;
  timerAt_ = next;
  timerPending_ = true;
  timer_.expires_at(next);  // cancels a pending wait, whose handler then sees the error
  timer_.async_wait([self = shared_from_this()](const errorCode& ec) {
    if (ec || self->phase_ == phase::closed) return;
    self->timerPending_ = false;
    self->onTimer();
  });
}

void connection::onTimer() {
  const auto now = clock::now();
  if (now >= phaseDeadline_) {
    // The header, idle or linger time ran out: close without an answer.
    close();
    return;
  }
  if (now >= requestDeadline_) {
    requestDeadline_ = clock::time_point::max();
    onRequestTimeout();
  }
  watchDeadlines();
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

bool connection::append(std::size_t n) {
  // Only ever called with buf_ empty or nearly so; the check keeps the bound
  // whatever happens.
  if (buf_.size() + n > buf_.max_size()) return false;
  auto mb = buf_.prepare(n);
  std::memcpy(mb.data(), detect_.data(), n);
  buf_.commit(n);
  return true;
}

void connection::onDetect(const errorCode& ec, std::size_t n) {
  detectPending_ = false;
  switch (phase_) {
    case phase::closed:
      return;
    case phase::waiting:
      if (ec || n == 0 || !append(n)) {
        close();
        return;
      }
      // A kept-alive connection's time limits run from its next request's
      // first byte; a new connection's from its acceptance.
      if (!firstRequest_) t0_ = clock::now();
      beginHeader();
      return;
    case phase::resuming:
      if (!ec && n > 0 && !append(n)) {
        close();
        return;
      }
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
        // The next, pipelined request: keep it and stop watching.
        if (!append(n)) closeAfter_ = true;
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
  parser_->on_chunk_header(onChunkHeader_);
  framing_ = 0;
  framingExceeded_ = false;
  armPhase(t0_ + c_.cfg.readHeaderTimeout);
  if (buf_.size() > 0) {
    // A header that came whole with its first bytes (the usual case) is
    // parsed here, sparing a trip through the event loop; the rest of one
    // that did not is read below, the parser going on where it stopped.
    errorCode ec;
    buf_.consume(parser_->put(buf_.data(), ec));
    if (ec != bhttp::error::need_more) {
      onHeader(ec);
      return;
    }
  }
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](const errorCode& ec, std::size_t) {
                             self->onHeader(ec);
                           });
}

void connection::onHeader(const errorCode& ec) {
  if (phase_ == phase::closed) return;
  cancelPhase();
  if (ec) {
    // The buffer overflows when the header, start line included, is larger
    // than the limit before the parser itself notices.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      writeRaw(headerTooLargeAnswer());
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
               ec != bhttp::error::short_read) {
      writeRaw(badRequestAnswer());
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

  auto parsed = parseTarget(method, target);
  if (!parsed) {
    writeRaw(badRequestAnswer());
    return;
  }
  const auto te = msg.count(bhttp::field::transfer_encoding);
  if (te > 0 &&
      (te != 1 || !ascii::equalFold(sv(msg[bhttp::field::transfer_encoding]), "chunked"))) {
    writeRaw(unsupportedCodingAnswer());
    return;
  }
  const auto hosts = msg.count(bhttp::field::host);
  if (version_ >= 11 && hosts == 0 && method != "CONNECT") {
    writeRaw(badRequestAnswer("missing required Host header"));
    return;
  }
  if (hosts > 1) {
    writeRaw(badRequestAnswer("too many Host headers"));
    return;
  }
  if (hosts == 1 && !validHostHeader(sv(msg[bhttp::field::host]))) {
    writeRaw(badRequestAnswer("malformed Host header"));
    return;
  }

  auto ex = std::make_shared<exchange>();
  request& req = ex->req;
  req.path = std::move(parsed->path);
  req.rawQuery = std::move(parsed->rawQuery);
  req.method = method;
  req.target = target;
  for (const auto& f : msg) {
    req.headers.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
  }
  chunked_ = parser_->chunked();
  bodyLeft_ = chunked_ ? 0 : parser_->content_length().value_or(0);
  if (!chunked_) req.contentLength = bodyLeft_;
  bodyDone_ = chunked_ ? parser_->is_done() : bodyLeft_ == 0;
  req.body = &ex->body;
  ex->conn = weak_from_this();
  if (!bodyDone_) {
    ex->body.open([core = c_.shared_from_this(), conn = weak_from_this(),
                   exp = ex.get()](callHandle call) {
      return core->post([conn, exp, call = std::move(call)]() mutable {
        if (auto c = conn.lock()) c->bodyRead(exp, std::move(call));
      });
    });
  }

  ex_ = ex;
  head_ = method == "HEAD";
  keepAliveAsked_ = parser_->keep_alive();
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
  if (bodyDone_ && c_.quick && answerQuickly()) return;
  armRequest(t0_ + c_.cfg.readTimeout);
  if (bodyDone_ && !detectPending_ && buf_.size() == 0) readDetect();

  const bool started = c_.handlers.run([core = c_.shared_from_this(), h = c_.h, ex] {
    bool ok = true;
    try {
      (*h)(ex->w, ex->req);
    } catch (...) {
      ok = false;
    }
    // Report through the io_context: the network thread is long-lived, so
    // no wake-up is lost (see the pool's threads, which may end right after).
    core->post([ex, ok] {
      if (auto conn = ex->conn.lock()) conn->handlerDone(ok);
    });
  });
  if (!started) {
    ex->w = responseWriter();
    ex->w.writeHeader(500);
    closeAfter_ = true;
    handlerDone(true);
  }
}

// The quick handler, on this thread: its answer goes out at once, with no
// hand-off to a handler thread and back.
bool connection::answerQuickly() {
  bool answered = false;
  try {
    answered = c_.quick(ex_->w, ex_->req);
  } catch (...) {
    handlerDone(false);
    return true;
  }
  if (!answered) {
    ex_->w = responseWriter();
    return false;
  }
  handlerDone(true);
  return true;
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
  filled_ = 0;
  if (expectContinue_ && !wroteContinue_) {
    wroteContinue_ = true;
    net::async_write(sock_, net::buffer(continueAnswer),
                     [self = shared_from_this()](const errorCode& ec, std::size_t) {
                       if (self->phase_ == phase::closed) return;
                       if (ec) {
                         self->bodyFailed(ec);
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

// Fills the handler's buffer until it is full or the body ends, then
// completes its read: one hand-off however many socket reads it took.
void connection::bodyStep() {
  const auto out = call_.out();
  if (!chunked_) {
    // A body with a declared length goes straight from the socket into the
    // handler's buffer, after what came with the header.
    if (buf_.size() > 0) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({buf_.size(), bodyLeft_, out.size() - filled_}));
      std::memcpy(out.data() + filled_, buf_.data().data(), n);
      buf_.consume(n);
      filled_ += n;
      bodyLeft_ -= n;
    }
    if (bodyLeft_ == 0) {
      bodyEnded();
      call_.complete(filled_);
      return;
    }
    if (filled_ == out.size()) {
      call_.complete(filled_);
      return;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - filled_, bodyLeft_));
    sock_.async_read_some(net::buffer(out.data() + filled_, want),
                          [self = shared_from_this()](const errorCode& ec, std::size_t n) {
                            self->onDirectBody(ec, n);
                          });
    return;
  }
  // Chunked: the parser copies chunk data from buf_ into the handler's
  // buffer. No read into buf_ is pending here, so reserving is safe.
  if (buf_.capacity() < bufferLimit_) buf_.reserve(bufferLimit_);
  auto& body = parser_->get().body();
  body.data = out.data() + filled_;
  body.size = out.size() - filled_;
  body.more = true;
  bhttp::async_read_some(sock_, buf_, *parser_,
                         [self = shared_from_this()](errorCode ec, std::size_t) {
                           self->onChunkedBody(ec);
                         });
}

void connection::onDirectBody(const errorCode& ec, std::size_t n) {
  if (phase_ == phase::closed) return;
  filled_ += n;
  bodyLeft_ -= n;
  if (ec) {
    bodyFailed(ec);
    return;
  }
  bodyStep();
}

void connection::onChunkedBody(errorCode ec) {
  if (phase_ == phase::closed) return;
  auto& body = parser_->get().body();
  filled_ = call_.out().size() - body.size;
  body.data = nullptr;
  body.size = 0;
  if (framingExceeded_ || ec == bhttp::error::buffer_overflow) {
    framingTooLarge();
    return;
  }
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    bodyFailed(ec);
    return;
  }
  if (parser_->is_done()) {
    bodyEnded();
    call_.complete(filled_);
    return;
  }
  if (filled_ == call_.out().size()) {
    call_.complete(filled_);
    return;
  }
  bodyStep();  // only framing was parsed, or the buffer has room left
}

void connection::bodyEnded() {
  bodyDone_ = true;
  // Bytes already buffered are the next, pipelined request: no watch then.
  if (!detectPending_ && buf_.size() == 0) readDetect();
}

void connection::bodyFailed(const errorCode& ec) {
  readFailed_ = true;
  if (!readError_) {
    readError_ = (ec == bhttp::error::partial_message || ec == net::error::eof)
                     ? error::make("unexpected EOF")
                     : ioError(ec);
  }
  closeAfter_ = true;
  markCancelled();
  if (filled_ > 0) {
    call_.complete(filled_);  // the error comes with the next read
  } else {
    call_.fail(readError_);
  }
}

void connection::countFraming(std::uint64_t size, std::size_t extSize, errorCode& ec) {
  // The size line (digits, extensions, line break) and the line break that
  // ends the chunk's data, less what the chunk may carry for free.
  std::uint64_t digits = 1;
  for (std::uint64_t v = size; v >= 16; v >>= 4) ++digits;
  framing_ += digits + extSize + 4;
  const std::uint64_t maxSize = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t free =
      size > (maxSize - chunkFramingAllowance) / 2 ? maxSize : chunkFramingAllowance + 2 * size;
  framing_ = framing_ > free ? framing_ - free : 0;
  if (framing_ > bufferLimit_) {
    framingExceeded_ = true;
    ec = bhttp::error::bad_chunk_extension;
  }
}

void connection::framingTooLarge() {
  // The body's framing went past the limit (a size line or trailer too long
  // to buffer, or too much of it in all): the same answer as a header over
  // the limit, given by the server whatever the handler makes of its failed
  // read.
  readFailed_ = true;
  readError_ = error::make("http: chunk framing too large");
  markCancelled();
  call_.fail(readError_);
  writeRaw(headerTooLargeAnswer());
}

void connection::handlerDone(bool ok) {
  if (phase_ != phase::handling) return;
  if (call_) call_.fail(error::make("http: body read after the request ended"));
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
    if (expectContinue_ && !wroteContinue_) {
      // The client still waits for "100 Continue"; its body may or may not
      // follow, so the connection cannot be reused.
      closeAfter_ = true;
    } else if (!chunked_ && bodyLeft_ >= maxPostHandlerDrain) {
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
  if (!drainBuf_) drainBuf_ = std::make_unique<std::uint8_t[]>(drainBufferSize);
  drainStep();
}

void connection::drainStep() {
  if (!chunked_) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), bodyLeft_));
    buf_.consume(n);
    bodyLeft_ -= n;
    if (bodyLeft_ == 0) {
      bodyDone_ = true;
      writeAnswer();
      return;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(drainBufferSize, bodyLeft_));
    sock_.async_read_some(net::buffer(drainBuf_.get(), want),
                          [self = shared_from_this()](const errorCode& ec, std::size_t n) {
                            if (self->phase_ == phase::closed) return;
                            self->bodyLeft_ -= n;
                            self->onDrained(ec, n);
                          });
    return;
  }
  if (buf_.capacity() < bufferLimit_) buf_.reserve(bufferLimit_);
  auto& body = parser_->get().body();
  body.data = drainBuf_.get();
  body.size = drainBufferSize;
  body.more = true;
  bhttp::async_read_some(sock_, buf_, *parser_,
                         [self = shared_from_this()](errorCode ec, std::size_t) {
                           if (self->phase_ == phase::closed) return;
                           auto& body = self->parser_->get().body();
                           const std::size_t n = drainBufferSize - body.size;
                           body.data = nullptr;
                           body.size = 0;
                           if (ec == bhttp::error::need_buffer) ec = {};
                           self->onDrained(ec, n);
                         });
}

void connection::onDrained(errorCode ec, std::size_t n) {
  drained_ += n;
  if (ec) {
    // Framing past the limit ends up here too: the handler's answer goes
    // out, and the connection closes after it.
    closeAfter_ = true;
  } else if (chunked_ ? parser_->is_done() : bodyLeft_ == 0) {
    bodyDone_ = true;
  } else if (drained_ > maxPostHandlerDrain) {
    closeAfter_ = true;
  } else {
    drainStep();
    return;
  }
  writeAnswer();
}

void connection::writeAnswer() {
  cancelRequest();
  phase_ = phase::writing;
  setBusy(true);
  out_.clear();
  appendAnswerHead(out_, ex_->w, head_, version_, closeAfter_,
                   httpDate(std::chrono::system_clock::now()));
  // The body goes out from the handler's own string, uncopied; the handler
  // has returned, so nothing changes it any more.
  static const std::string none;
  const std::string& body = answerCarriesBody(ex_->w, head_) ? ex_->w.body() : none;
  std::array<net::const_buffer, 2> parts{net::buffer(out_), net::buffer(body)};
  const std::size_t total = out_.size() + body.size();
  // The socket usually takes the whole answer at once: written here, it
  // costs no trip through the event loop. What it does not take is written
  // when it can.
  errorCode ec;
  const std::size_t n = sock_.write_some(parts, ec);
  if (ec && ec != net::error::would_block && ec != net::error::try_again) {
    onWritten(ec);
    return;
  }
  if (n == total) {
    if (buf_.size() == 0) {
      onWritten({});
    } else {
      // A pipelined request is waiting: on through the event loop, so that
      // a long run of them neither nests calls nor keeps other connections
      // waiting.
      net::post(sock_.get_executor(), [self = shared_from_this()] { self->onWritten({}); });
    }
    return;
  }
  if (n < out_.size()) {
    parts[0] += n;
  } else {
    parts[0] = net::const_buffer();
    parts[1] += n - out_.size();
  }
  net::async_write(sock_, parts, allAtOnce(total - n),
                   [self = shared_from_this()](const errorCode& e, std::size_t) {
                     self->onWritten(e);
                   });
}

void connection::writeRaw(std::string_view bytes) {
  cancelRequest();
  phase_ = phase::writing;
  setBusy(true);
  closeAfter_ = true;
  out_.assign(bytes);
  net::async_write(sock_, net::buffer(out_),
                   [self = shared_from_this()](const errorCode& ec, std::size_t) {
                     self->onWritten(ec);
                   });
}

void connection::onWritten(const errorCode& ec) {
  if (phase_ == phase::closed) return;
  if (out_.capacity() > keptAnswerCapacity) {
    std::string().swap(out_);
  } else {
    out_.clear();
  }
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
  timer_.cancel();
  timerPending_ = false;
  errorCode ignored;
  sock_.close(ignored);
  call_.fail(error::make("http: connection closed"));
  c_.connections.erase(shared_from_this());
}

}  // namespace velunara::http::detail
