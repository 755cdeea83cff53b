// The connection's state machine (see connection.h): the only file that
// runs Beast's parser.

#include "core/http/connection.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/http/syntax.h"
#include "core/text/ascii.h"

namespace velunara::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using clock = connection::clock;

namespace {

// An unread body remainder below this is read and dropped after the handler,
// so the connection can be kept; a larger one closes the connection.
constexpr std::uint64_t maxPostHandlerDrain = 256 * 1024;
// Dropped body bytes are read into a buffer of this size.
constexpr std::size_t drainBufferSize = 64 * 1024;
// The framing each chunk may carry for free, on top of twice its data
// (room for a short extension and the line ends): ordinary clients never
// come near the limit.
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

// ------------------------------------------------------------ life

void connection::open(serverCore& core, tcp::socket s) {
  const auto acceptedAt = clock::now();
  auto conn = std::make_shared<connection>(core, std::move(s));
  core.connections.insert(conn);
  conn->nextStartedAt_ = acceptedAt;
  conn->lookUpPeer();
  conn->waitForRequest(acceptedAt + core.cfg.readHeaderTimeout);
}

connection::connection(serverCore& c, tcp::socket s)
    : c_(c),
      sock_(std::move(s)),
      bufferLimit_(std::max<std::size_t>(c.cfg.headerLimit, 1024)),
      buf_(bufferLimit_),
      deadlines_(*c.ioc) {
  // Synchronous writes fail at once rather than wait (see writeAnswer).
  errorCode ignored;
  sock_.non_blocking(true, ignored);
  onChunkHeader_ = [this](std::uint64_t size, beast::string_view ext, errorCode& ec) {
    countFraming(size, ext.size(), ec);
  };
}

void connection::onServerShutdown() {
  if (phase_ == phase::waiting) close();
}

void connection::abandon() {
  if (current_) current_->pendingRead.fail(serverClosed());
}

void connection::setBusy(bool b) {
  if (busy_ == b) return;
  busy_ = b;
  c_.changeBusy(b ? 1 : -1);
}

void connection::markCancelled() {
  if (current_ && current_->task) current_->task->req.cancelFlag->store(true);
}

// ------------------------------------------------------------ the client

// The lookup reads system-wide tables, which takes milliseconds with many
// connections: it runs on a handler thread while the header arrives, and
// the connection goes on reading meanwhile.
void connection::lookUpPeer() {
  if (!c_.cfg.checkPeer) {
    peer_ = peerVerdict::unknown;
    return;
  }
  errorCode e1, e2;
  const auto local = sock_.local_endpoint(e1);
  const auto remote = sock_.remote_endpoint(e2);
  if (e1 || e2 || !local.address().is_v4() || !remote.address().is_v4()) {
    peer_ = peerVerdict::unknown;
    return;
  }
  const platform::tcpEndpoint server{local.address().to_v4().to_uint(), local.port()};
  const platform::tcpEndpoint client{remote.address().to_v4().to_uint(), remote.port()};
  const bool started = c_.handlers.run(
      [core = c_.shared_from_this(), conn = weak_from_this(), check = c_.cfg.checkPeer, server,
       client] {
        peerVerdict v = peerVerdict::unknown;
        try {
          v = check(server, client);
        } catch (...) {
        }
        core->post([conn, v] {
          if (auto c = conn.lock()) c->onPeerKnown(v);
        });
      });
  if (!started) peer_ = peerVerdict::unknown;
}

void connection::onPeerKnown(peerVerdict v) {
  peer_ = v;
  if (!parked_) return;
  parked_ = false;
  if (phase_ == phase::handling) dispatch();
}

// ------------------------------------------------------------ deadlines

void connection::armPhase(clock::time_point at) {
  deadlines_.setPhase(at);
  watchDeadlines();
}

void connection::armRequest(clock::time_point at) {
  deadlines_.setRequest(at);
  watchDeadlines();
}

void connection::watchDeadlines() {
  if (!deadlines_.needsWait()) return;
  deadlines_.wait([self = shared_from_this()](const errorCode& ec) {
    if (!ec && self->phase_ != phase::closed) self->onDeadline();
  });
}

void connection::onDeadline() {
  switch (deadlines_.passed(clock::now())) {
    case deadlines::kind::phase:
      // The header, idle or linger time ran out: close without an answer.
      close();
      return;
    case deadlines::kind::request:
      onReadTimeout();
      break;
    case deadlines::kind::none:
      break;
  }
  watchDeadlines();
}

void connection::onReadTimeout() {
  if (phase_ != phase::handling && phase_ != phase::draining) return;
  // As if the client had gone: the request is cancelled, further body reads
  // fail, and the connection closes after the answer.
  requestState& r = *current_;
  if (!r.readError) r.readError = error::make("i/o timeout");
  r.closeAfter = true;
  markCancelled();
  errorCode ignored;
  sock_.cancel(ignored);
}

// ------------------------------------------------------------ waiting and the watch read

void connection::waitForRequest(clock::time_point deadline) {
  phase_ = phase::waiting;
  setBusy(false);
  if (c_.shuttingDown) {
    close();
    return;
  }
  armPhase(deadline);
  if (!watchPending_) startWatch();
}

void connection::startWatch() {
  watchPending_ = true;
  sock_.async_read_some(net::buffer(watchBuf_),
                        [self = shared_from_this()](const errorCode& ec, std::size_t n) {
                          self->onWatch(ec, n);
                        });
}

// Moves what the watch read caught into buf_, where the parser finds it;
// false when buf_ cannot take it.
bool connection::keepWatched(std::size_t n) {
  // Only ever called with buf_ empty or nearly so; the check keeps the bound
  // whatever happens.
  if (buf_.size() + n > buf_.max_size()) return false;
  auto mb = buf_.prepare(n);
  std::memcpy(mb.data(), watchBuf_.data(), n);
  buf_.commit(n);
  return true;
}

void connection::onWatch(const errorCode& ec, std::size_t n) {
  watchPending_ = false;
  switch (phase_) {
    case phase::closed:
      return;
    case phase::waiting: {
      if (ec || n == 0) {
        fail(ec, step::watch);
        return;
      }
      if (!keepWatched(n)) {
        close();
        return;
      }
      // A kept-alive connection's time limits run from its next request's
      // first byte; a new connection's from its acceptance.
      const auto startedAt = nextStartedAt_.value_or(clock::now());
      nextStartedAt_.reset();
      beginHeader(startedAt);
      return;
    }
    case phase::resuming: {
      // Cancelled so that the header read can take over; what it caught
      // belongs to that header.
      if (!ec && n > 0 && !keepWatched(n)) {
        close();
        return;
      }
      const auto startedAt = *nextStartedAt_;
      nextStartedAt_.reset();
      beginHeader(startedAt);
      return;
    }
    case phase::lingering:
      if (ec) {
        fail(ec, step::watch);
        return;
      }
      startWatch();  // discard what the client still sends
      return;
    default:
      // A request is being served.
      if (!ec && n > 0) {
        // The next, pipelined request: keep it and stop watching.
        if (!keepWatched(n)) current_->closeAfter = true;
        return;
      }
      fail(ec, step::watch);
      return;
  }
}

// ------------------------------------------------------------ the header and the hand-off

void connection::beginHeader(clock::time_point startedAt) {
  phase_ = phase::header;
  setBusy(true);
  // Drop up to four line breaks that some clients send after a POST's body
  // rather than read them as the start of a malformed request.
  if (previousWasPost_) {
    std::size_t skip = 0;
    const auto* p = static_cast<const char*>(buf_.data().data());
    while (skip < 4 && skip < buf_.size() && (p[skip] == '\r' || p[skip] == '\n')) ++skip;
    buf_.consume(skip);
  }
  current_.emplace(startedAt);
  auto& parser = current_->parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(c_.cfg.headerLimit, std::numeric_limits<std::uint32_t>::max())));
  // Not boost::none: in Boost 1.74 that refuses every body with a length.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.on_chunk_header(onChunkHeader_);
  armPhase(startedAt + c_.cfg.readHeaderTimeout);
  if (buf_.size() > 0) {
    // A header that came whole with its first bytes (the usual case) is
    // parsed here, sparing a trip through the event loop; the rest of one
    // that did not is read below, the parser going on where it stopped.
    errorCode ec;
    buf_.consume(parser.put(buf_.data(), ec));
    if (ec != bhttp::error::need_more) {
      onHeader(ec);
      return;
    }
  }
  bhttp::async_read_header(sock_, buf_, parser,
                           [self = shared_from_this()](const errorCode& ec, std::size_t) {
                             self->onHeader(ec);
                           });
}

void connection::onHeader(const errorCode& ec) {
  if (phase_ == phase::closed) return;
  deadlines_.clearPhase();
  if (ec) {
    fail(ec, step::header);
    return;
  }
  startRequest();
}

// Checks what Beast leaves to its user, builds the handler's request and
// hands it over.
void connection::startRequest() {
  requestState& r = *current_;
  const auto& msg = r.parser.get();
  const std::string method(sv(msg.method_string()));
  const std::string target(sv(msg.target()));
  r.version = msg.version();

  auto parsed = parseTarget(method, target);
  if (!parsed) {
    answerAndClose(badRequestAnswer());
    return;
  }
  const auto te = msg.count(bhttp::field::transfer_encoding);
  if (te > 0 &&
      (te != 1 || !ascii::equalFold(sv(msg[bhttp::field::transfer_encoding]), "chunked"))) {
    answerAndClose(unsupportedCodingAnswer());
    return;
  }
  const auto hosts = msg.count(bhttp::field::host);
  if (r.version >= 11 && hosts == 0 && method != "CONNECT") {
    answerAndClose(badRequestAnswer("missing required Host header"));
    return;
  }
  if (hosts > 1) {
    answerAndClose(badRequestAnswer("too many Host headers"));
    return;
  }
  if (hosts == 1 && !validHostHeader(sv(msg[bhttp::field::host]))) {
    answerAndClose(badRequestAnswer("malformed Host header"));
    return;
  }

  auto task = std::make_shared<handlerTask>();
  request& req = task->req;
  req.path = std::move(parsed->path);
  req.rawQuery = std::move(parsed->rawQuery);
  req.method = method;
  req.target = target;
  for (const auto& f : msg) {
    req.headers.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
  }
  r.chunked = r.parser.chunked();
  r.bodyLeft = r.chunked ? 0 : r.parser.content_length().value_or(0);
  if (!r.chunked) req.contentLength = r.bodyLeft;
  r.bodyDone = r.chunked ? r.parser.is_done() : r.bodyLeft == 0;
  req.body = &task->body;
  task->conn = weak_from_this();
  if (!r.bodyDone) {
    task->body.open([core = c_.shared_from_this(), conn = weak_from_this(),
                     t = task.get()](callHandle call) {
      return core->post([conn, t, call = std::move(call)]() mutable {
        if (auto c = conn.lock()) c->bodyRead(t, std::move(call));
      });
    });
  }

  r.task = task;
  r.head = method == "HEAD";
  r.keepAliveAsked = r.parser.keep_alive();
  previousWasPost_ = method == "POST";

  const std::string expect = req.header("Expect");
  if (hasToken(expect, "100-continue")) {
    r.expectContinue = r.version >= 11 && !r.bodyDone;
  } else if (!expect.empty()) {
    task->w = responseWriter();
    task->w.writeHeader(417);
    r.closeAfter = true;
    writeAnswer();
    return;
  }

  phase_ = phase::handling;
  if (!peer_) {
    // Its time limits run while it waits, and the client's going away is
    // noticed as for a request being handled.
    parked_ = true;
    armRequest(r.startedAt + c_.cfg.readTimeout);
    if (r.bodyDone && !watchPending_ && buf_.size() == 0) startWatch();
    return;
  }
  dispatch();
}

// Hands a request whose client is known to the quick handler or to a
// handler thread.
void connection::dispatch() {
  requestState& r = *current_;
  const std::shared_ptr<handlerTask>& task = r.task;
  task->req.peer = *peer_;
  if (r.bodyDone && c_.quick && answerQuickly()) return;
  armRequest(r.startedAt + c_.cfg.readTimeout);
  if (r.bodyDone && !watchPending_ && buf_.size() == 0) startWatch();

  const bool started = c_.handlers.run([core = c_.shared_from_this(), h = c_.h, task] {
    bool ok = true;
    try {
      (*h)(task->w, task->req);
    } catch (...) {
      ok = false;
    }
    // Report through the io_context: the network thread is long-lived, so
    // no wake-up is lost (see the pool's threads, which may end right after).
    core->post([task, ok] {
      if (auto conn = task->conn.lock()) conn->handlerDone(ok);
    });
  });
  if (!started) {
    task->w = responseWriter();
    task->w.writeHeader(500);
    r.closeAfter = true;
    handlerDone(true);
  }
}

// The quick handler, on this thread: its answer goes out at once, with no
// hand-off to a handler thread and back.
bool connection::answerQuickly() {
  handlerTask& task = *current_->task;
  bool answered = false;
  try {
    answered = c_.quick(task.w, task.req);
  } catch (...) {
    handlerDone(false);
    return true;
  }
  if (!answered) {
    task.w = responseWriter();
    return false;
  }
  handlerDone(true);
  return true;
}

void connection::handlerDone(bool ok) {
  if (phase_ != phase::handling) return;
  requestState& r = *current_;
  if (r.pendingRead) r.pendingRead.fail(error::make("http: body read after the request ended"));
  const int code = r.task->w.status();
  if (!ok || code < 100 || code > 999) {
    // A failed handler leaves no answer: half of one could be taken for a
    // whole one, so the client sees the connection end instead.
    close();
    return;
  }
  if (!r.keepAliveAsked || c_.shuttingDown) r.closeAfter = true;
  if (auto conn = r.task->w.header("Connection"); conn && hasToken(*conn, "close")) {
    r.closeAfter = true;
  }
  if (!r.bodyDone && !r.closeAfter) {
    if (r.expectContinue && !r.wroteContinue) {
      // The client still waits for "100 Continue"; its body may or may not
      // follow, so the connection cannot be reused.
      r.closeAfter = true;
    } else if (!r.chunked && r.bodyLeft >= maxPostHandlerDrain) {
      r.closeAfter = true;
    } else {
      startDrain();
      return;
    }
  }
  writeAnswer();
}

// ------------------------------------------------------------ the body pump

void connection::bodyRead(const handlerTask* task, callHandle call) {
  if (phase_ != phase::handling || task != current_->task.get()) {
    call.fail(error::make("http: body read after the request ended"));
    return;
  }
  requestState& r = *current_;
  if (r.pendingRead) {
    call.fail(error::make("http: concurrent body reads"));
    return;
  }
  if (r.readError) {
    call.fail(r.readError);
    return;
  }
  if (r.bodyDone) {
    call.complete(0);
    return;
  }
  r.pendingRead = std::move(call);
  r.filled = 0;
  if (r.expectContinue && !r.wroteContinue) {
    r.wroteContinue = true;
    net::async_write(sock_, net::buffer(continueAnswer),
                     [self = shared_from_this()](const errorCode& ec, std::size_t) {
                       if (self->phase_ == phase::closed) return;
                       if (ec) {
                         self->fail(ec, step::body);
                         return;
                       }
                       requestState& r = *self->current_;
                       if (r.readError) {
                         r.pendingRead.fail(r.readError);
                         return;
                       }
                       self->pumpBody();
                     });
    return;
  }
  pumpBody();
}

void connection::startDrain() {
  phase_ = phase::draining;
  if (!drainBuf_) drainBuf_ = std::make_unique<std::uint8_t[]>(drainBufferSize);
  pumpBody();
}

// Reads the next piece of the body into its destination: the rest of the
// handler's buffer while the handler runs, the drain buffer after it. A
// body with a declared length goes straight from the socket (after what
// came with the header); a chunked one through the parser, which copies
// chunk data out of buf_.
void connection::pumpBody() {
  requestState& r = *current_;
  const std::span<std::uint8_t> into =
      phase_ == phase::draining ? std::span<std::uint8_t>(drainBuf_.get(), drainBufferSize)
                                : r.pendingRead.out().subspan(r.filled);
  if (!r.chunked) {
    if (buf_.size() > 0) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({buf_.size(), r.bodyLeft, into.size()}));
      std::memcpy(into.data(), buf_.data().data(), n);
      buf_.consume(n);
      onBodyPiece({}, n);
      return;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), r.bodyLeft));
    sock_.async_read_some(net::buffer(into.data(), want),
                          [self = shared_from_this()](const errorCode& ec, std::size_t n) {
                            self->onBodyPiece(ec, n);
                          });
    return;
  }
  // No read into buf_ is pending here, so reserving is safe.
  if (buf_.capacity() < bufferLimit_) buf_.reserve(bufferLimit_);
  auto& body = r.parser.get().body();
  body.data = into.data();
  body.size = into.size();
  body.more = true;
  bhttp::async_read_some(
      sock_, buf_, r.parser,
      [self = shared_from_this(), size = into.size()](const errorCode& ec, std::size_t) {
        if (self->phase_ == phase::closed) return;
        auto& body = self->current_->parser.get().body();
        const std::size_t n = size - body.size;
        body.data = nullptr;
        body.size = 0;
        self->onBodyPiece(ec, n);
      });
}

// `n` bytes of the body reached the destination. The handler's read is
// completed once its buffer is full or the body has ended: one hand-off
// however many socket reads it took.
void connection::onBodyPiece(errorCode ec, std::size_t n) {
  if (phase_ == phase::closed) return;
  requestState& r = *current_;
  const bool toHandler = phase_ == phase::handling;
  if (!r.chunked) r.bodyLeft -= n;
  if (toHandler) {
    r.filled += n;
  } else {
    r.drained += n;
  }
  if (ec == bhttp::error::need_buffer) ec = {};  // the destination is full
  if (ec) {
    fail(ec, toHandler ? step::body : step::drain);
    return;
  }
  const bool ended = r.chunked ? r.parser.is_done() : r.bodyLeft == 0;
  if (toHandler) {
    if (ended) bodyEnded();
    if (ended || r.filled == r.pendingRead.out().size()) {
      r.pendingRead.complete(r.filled);
      return;
    }
  } else if (ended) {
    r.bodyDone = true;
    writeAnswer();
    return;
  } else if (r.drained > maxPostHandlerDrain) {
    r.closeAfter = true;
    writeAnswer();
    return;
  }
  pumpBody();  // only framing was parsed, or the destination has room left
}

void connection::bodyEnded() {
  current_->bodyDone = true;
  // Bytes already buffered are the next, pipelined request: no watch then.
  if (!watchPending_ && buf_.size() == 0) startWatch();
}

void connection::countFraming(std::uint64_t size, std::size_t extSize, errorCode& ec) {
  requestState& r = *current_;
  // The size line (digits, extensions, line break) and the line break that
  // ends the chunk's data, less what the chunk may carry for free.
  std::uint64_t digits = 1;
  for (std::uint64_t v = size; v >= 16; v >>= 4) ++digits;
  r.framing += digits + extSize + 4;
  const std::uint64_t maxSize = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t free =
      size > (maxSize - chunkFramingAllowance) / 2 ? maxSize : chunkFramingAllowance + 2 * size;
  r.framing = r.framing > free ? r.framing - free : 0;
  if (r.framing > bufferLimit_) {
    r.framingExceeded = true;
    ec = bhttp::error::bad_chunk_extension;
  }
}

void connection::framingTooLarge() {
  // The body's framing went past the limit (a size line or trailer too long
  // to buffer, or too much of it in all): the same answer as a header over
  // the limit, given by the server whatever the handler makes of its failed
  // read.
  requestState& r = *current_;
  r.readError = error::make("http: chunk framing too large");
  markCancelled();
  r.pendingRead.fail(r.readError);
  answerAndClose(headerTooLargeAnswer());
}

// ------------------------------------------------------------ failures

// What a failed operation means, by where it failed.
void connection::fail(const errorCode& ec, step where) {
  switch (where) {
    case step::header:
      // The buffer overflows when the header, start line included, is
      // larger than the limit before the parser itself notices.
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        answerAndClose(headerTooLargeAnswer());
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
                 ec != bhttp::error::short_read) {
        answerAndClose(badRequestAnswer());
      } else {
        close();  // end of stream, time-out or a socket error: no answer
      }
      return;

    case step::body: {
      requestState& r = *current_;
      if (r.framingExceeded || ec == bhttp::error::buffer_overflow) {
        framingTooLarge();
        return;
      }
      // The handler's read fails, the request is cancelled, and the
      // connection closes after the answer.
      if (!r.readError) {
        r.readError = (ec == bhttp::error::partial_message || ec == net::error::eof)
                          ? error::make("unexpected EOF")
                          : ioError(ec);
      }
      r.closeAfter = true;
      markCancelled();
      if (r.filled > 0) {
        r.pendingRead.complete(r.filled);  // the error comes with the next read
      } else {
        r.pendingRead.fail(r.readError);
      }
      return;
    }

    case step::drain:
      // Framing past the limit ends up here too: the handler's answer goes
      // out, and the connection closes after it.
      current_->closeAfter = true;
      writeAnswer();
      return;

    case step::watch:
      if (phase_ == phase::waiting || phase_ == phase::lingering) {
        close();  // the client ended an idle connection, or the linger is over
        return;
      }
      if (ec == net::error::operation_aborted) return;  // the read time-out
      // End of stream or reset while a request is served: the client went
      // away.
      if (current_) current_->closeAfter = true;
      markCancelled();
      return;

    case step::write:
      close();
      return;
  }
}

// ------------------------------------------------------------ answers

void connection::writeAnswer() {
  requestState& r = *current_;
  deadlines_.clearRequest();
  phase_ = phase::writing;
  setBusy(true);
  out_.clear();
  const responseWriter& w = r.task->w;
  appendAnswerHead(out_, w, r.head, r.version, r.closeAfter,
                   httpDate(std::chrono::system_clock::now()));
  // The body goes out from the handler's own string, uncopied; the handler
  // has returned, so nothing changes it any more.
  static const std::string none;
  const std::string& body = answerCarriesBody(w, r.head) ? w.body() : none;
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

// One of the server's own answers, given whole; the connection closes after
// it.
void connection::answerAndClose(std::string_view bytes) {
  deadlines_.clearRequest();
  phase_ = phase::writing;
  setBusy(true);
  current_->closeAfter = true;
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
  const bool closeAfter = current_->closeAfter;
  current_.reset();
  if (ec) {
    fail(ec, step::write);
    return;
  }
  if (closeAfter || c_.shuttingDown) {
    linger();
    return;
  }
  if (buf_.size() > 0) {
    // A pipelined request is already here: its time limits start now.
    if (watchPending_) {
      // Two reads at once would split the stream between them.
      nextStartedAt_ = clock::now();
      phase_ = phase::resuming;
      errorCode ignored;
      sock_.cancel(ignored);
      return;
    }
    beginHeader(clock::now());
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
  if (!watchPending_) startWatch();
}

void connection::close() {
  if (phase_ == phase::closed) return;
  phase_ = phase::closed;
  setBusy(false);
  deadlines_.clear();
  errorCode ignored;
  sock_.close(ignored);
  if (current_) current_->pendingRead.fail(error::make("http: connection closed"));
  c_.connections.erase(shared_from_this());
}

}  // namespace velunara::http::detail
