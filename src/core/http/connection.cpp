// The connection's state machine (see connection.h): waiting for a request,
// its header, the hand-off to the handler, the body (through the pump), the
// answers, and failures.

#include "core/http/connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/text/ascii.h"

namespace velunara::http::detail {

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// An answer buffer larger than this is not kept for the next request.
constexpr std::size_t keptAnswerCapacity = 64 * 1024;
// The most of an answer offered to the socket in one write, once it did not
// take the whole answer at once (see writingAll).
constexpr std::size_t writePiece = 256 * 1024;

}  // namespace

// ------------------------------------------------------------ life

void connection::open(serverCore& core, tcp::socket s) {
  const auto acceptedAt = clock::now();
  auto conn = std::make_shared<connection>(core, std::move(s));
  core.connections.insert(conn);
  conn->nextStartedAt_ = acceptedAt;
  if (!conn->lookUpClient()) {
    conn->close();
    return;
  }
  conn->waitForRequest(acceptedAt + core.cfg.readHeaderTimeout);
}

connection::connection(serverCore& c, tcp::socket s)
    : c_(c),
      sock_(std::move(s)),
      bufferLimit_(std::max<std::size_t>(c.cfg.headerLimit, 1024)),
      buf_(bufferLimit_),
      body_(bufferLimit_),
      deadlines_(*c.ioc) {
  // Synchronous writes fail at once rather than wait (see writeAnswer).
  errorCode ignored;
  sock_.non_blocking(true, ignored);
}

void connection::onServerShutdown() {
  if (phase_ == phase::waiting) close();
}

void connection::abandon() {
  body_.abandon([] { return serverClosed(); });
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

// The connection's quick handler: the server's, or one of its own, made by
// the server's lookups from what they find out about the client. A lookup
// may read system-wide tables, which takes milliseconds with many
// connections: it runs on the lookups' thread while the header arrives,
// and the connection goes on reading meanwhile. False when the client
// cannot be looked up, so that the connection must close: its endpoints are
// gone (the client left), or the lookups' queue is full.
bool connection::lookUpClient() {
  if (!c_.lookups.started()) {
    handle_ = c_.handle;
    return true;
  }
  errorCode e1, e2;
  const auto local = sock_.local_endpoint(e1);
  const auto remote = sock_.remote_endpoint(e2);
  if (e1 || e2 || !local.address().is_v4() || !remote.address().is_v4()) return false;
  const platform::tcpConnection ends{{local.address().to_v4().to_uint(), local.port()},
                                     {remote.address().to_v4().to_uint(), remote.port()}};
  return c_.lookups.add(ends, weak_from_this());
}

// Null: the server could not run the lookup, and a client not looked up is
// never served.
void connection::onLookedUp(std::shared_ptr<const quickHandler> h) {
  if (phase_ == phase::closed) return;
  if (!h) {
    close();
    return;
  }
  handle_ = std::move(h);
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
      // The header, idle or linger time ran out, or the client took nothing
      // of an answer for the write time-out: close without more.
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
  body_.setError(error::make("i/o timeout"));
  current_->closeAfter = true;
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
  body_.attach(parser);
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
  std::optional<requestTarget> target = checkHeader();
  if (!target) return;  // refused, and answered
  makeTask(std::move(*target));
  connectBody();
  if (!checkExpectation()) return;  // refused, and answered
  handOver();
}

// The checks Beast leaves to its user: the target's form, the transfer
// coding, and the Host header HTTP/1.1 requires. The target, split; or
// nullopt once a refusal is on its way.
std::optional<requestTarget> connection::checkHeader() {
  requestState& r = *current_;
  const auto& msg = r.parser.get();
  const std::string_view method = sv(msg.method_string());
  r.version = msg.version();

  auto parsed = parseTarget(method, sv(msg.target()));
  if (!parsed) {
    answerAndClose(badRequestAnswer());
    return std::nullopt;
  }
  const auto te = msg.count(bhttp::field::transfer_encoding);
  if (te > 0 &&
      (te != 1 || !ascii::equalFold(sv(msg[bhttp::field::transfer_encoding]), "chunked"))) {
    answerAndClose(unsupportedCodingAnswer());
    return std::nullopt;
  }
  const auto hosts = msg.count(bhttp::field::host);
  if (r.version >= 11 && hosts == 0 && method != "CONNECT") {
    answerAndClose(badRequestAnswer("missing required Host header"));
    return std::nullopt;
  }
  if (hosts > 1) {
    answerAndClose(badRequestAnswer("too many Host headers"));
    return std::nullopt;
  }
  if (hosts == 1 && !validHostHeader(sv(msg[bhttp::field::host]))) {
    answerAndClose(badRequestAnswer("malformed Host header"));
    return std::nullopt;
  }
  return parsed;
}

// The handler's request, a copy of the header that shares nothing with the
// parser, and what the connection keeps of it.
void connection::makeTask(requestTarget target) {
  requestState& r = *current_;
  const auto& msg = r.parser.get();
  auto task = std::make_shared<handlerTask>();
  request& req = task->req;
  req.path = std::move(target.path);
  req.rawQuery = std::move(target.rawQuery);
  req.method = sv(msg.method_string());
  req.target = sv(msg.target());
  for (const auto& f : msg) {
    req.headers.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
  }
  task->conn = weak_from_this();
  r.task = std::move(task);
  r.head = req.method == "HEAD";
  r.keepAliveAsked = r.parser.keep_alive();
  previousWasPost_ = req.method == "POST";
}

// The body's framing (a declared length or chunks) and, when there is a
// body, the bridge through which the handler's reads reach this thread.
void connection::connectBody() {
  handlerTask& task = *current_->task;
  task.req.contentLength = body_.frame();
  task.req.body = task.body;
  if (!body_.ended()) {
    task.body.open([core = c_.shared_from_this(), conn = weak_from_this(),
                    t = &task](callHandle call) {
      return core->post([conn, t, call = std::move(call)]() mutable {
        if (auto c = conn.lock()) c->bodyRead(t, std::move(call));
      });
    });
  }
}

// "100-continue" is met at the handler's first body read; any other
// expectation is refused with 417. False once that refusal is on its way.
bool connection::checkExpectation() {
  requestState& r = *current_;
  const std::string expect = r.task->req.header("Expect");
  if (hasToken(expect, "100-continue")) {
    r.expectContinue = r.version >= 11 && !body_.ended();
  } else if (!expect.empty()) {
    r.task->w = responseWriter();
    r.task->w.writeHeader(417);
    r.closeAfter = true;
    writeAnswer();
    return false;
  }
  return true;
}

// The request is the handlers' from now on; it waits for the connection's
// lookup when that has not ended yet.
void connection::handOver() {
  requestState& r = *current_;
  phase_ = phase::handling;
  if (!handle_) {
    // Its time limits run while it waits, and the client's going away is
    // noticed as for a request being handled.
    parked_ = true;
    armRequest(r.startedAt + c_.cfg.readTimeout);
    if (body_.ended() && !watchPending_ && buf_.size() == 0) startWatch();
    return;
  }
  dispatch();
}

// The quick handler, on this thread: its answer goes out at once, with no
// hand-off to a handler thread and back; the rest of the work, its
// continuation, goes to a handler thread with the same writer and request.
void connection::dispatch() {
  requestState& r = *current_;
  const std::shared_ptr<handlerTask>& task = r.task;
  try {
    task->then = (*handle_)(task->w, task->req);
  } catch (...) {
    handlerDone(false);
    return;
  }
  if (!task->then) {
    handlerDone(true);
    return;
  }
  armRequest(r.startedAt + c_.cfg.readTimeout);
  if (body_.ended() && !watchPending_ && buf_.size() == 0) startWatch();

  // The quick handler that made the continuation stays alive while it runs:
  // what the continuation refers to is the handler's to keep.
  const bool started = c_.handlers.run([core = c_.shared_from_this(), maker = handle_, task] {
    bool ok = true;
    try {
      task->then(task->w, task->req);
    } catch (...) {
      ok = false;
    }
    task->then = nullptr;
    // Report through the io_context: the network thread is long-lived, so
    // no wake-up is lost (see the pool's threads, which may end right after).
    core->post([task, ok] {
      if (auto conn = task->conn.lock()) conn->handlerDone(ok);
    });
  });
  if (!started) {
    task->then = nullptr;
    task->w = responseWriter();
    task->w.writeHeader(500);
    r.closeAfter = true;
    handlerDone(true);
  }
}

void connection::handlerDone(bool ok) {
  if (phase_ != phase::handling) return;
  requestState& r = *current_;
  body_.abandon([] { return error::make("http: body read after the request ended"); });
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
  answerAfterBody();
}

// ------------------------------------------------------------ the body

// A handler thread's body read, posted to this thread by the bridge.
void connection::bodyRead(const handlerTask* task, callHandle call) {
  if (phase_ != phase::handling || task != current_->task.get()) {
    call.fail(error::make("http: body read after the request ended"));
    return;
  }
  if (!body_.take(std::move(call))) return;  // answered at once
  requestState& r = *current_;
  if (r.expectContinue && !r.wroteContinue) {
    r.wroteContinue = true;
    net::async_write(sock_, net::buffer(continueAnswer),
                     [self = shared_from_this()](const errorCode& ec, std::size_t) {
                       if (self->phase_ == phase::closed) return;
                       // The read time-out may have passed meanwhile.
                       if (!ec && self->body_.readError()) {
                         self->body_.abandon([&] { return self->body_.readError(); });
                         return;
                       }
                       if (ec) {
                         self->onBodyPiece(ec, 0);
                       } else {
                         self->pumpBody();
                       }
                     });
    return;
  }
  pumpBody();
}

// The next piece of the body: to the handler while it runs, dropped after.
void connection::pumpBody() {
  body_.read(sock_, buf_, phase_ == phase::draining,
             [self = shared_from_this()](const errorCode& ec, std::size_t n) {
               self->onBodyPiece(ec, n);
             });
}

void connection::onBodyPiece(const errorCode& ec, std::size_t n) {
  if (phase_ == phase::closed) return;
  using outcome = bodyPump::outcome;
  switch (body_.took(ec, n, phase_ == phase::draining)) {
    case outcome::more:
      pumpBody();
      return;
    case outcome::delivered:
      return;
    case outcome::ended:
      // Bytes already buffered are the next, pipelined request: no watch
      // then.
      if (!watchPending_ && buf_.size() == 0) startWatch();
      return;
    case outcome::failed:
      // The handler's read failed: the request is cancelled, and the
      // connection closes after the answer.
      current_->closeAfter = true;
      markCancelled();
      return;
    case outcome::framingTooLarge:
      // The same answer as a header over the limit, given by the server
      // whatever the handler makes of its failed read.
      markCancelled();
      answerAndClose(headerTooLargeAnswer());
      return;
    case outcome::dropped:
      writeAnswer();
      return;
    case outcome::dropFailed:
    case outcome::tooMuchToDrop:
      // The handler's answer goes out, and the connection closes after it.
      current_->closeAfter = true;
      writeAnswer();
      return;
  }
}

// The handler has answered: what it left unread of the body is dropped
// first when that is cheap, so that the connection can be kept; otherwise
// the connection closes after the answer.
void connection::answerAfterBody() {
  requestState& r = *current_;
  if (!body_.ended() && !r.closeAfter) {
    if (r.expectContinue && !r.wroteContinue) {
      // The client still waits for "100 Continue"; its body may or may not
      // follow, so the connection cannot be reused.
      r.closeAfter = true;
    } else if (!body_.cheapToDrop()) {
      r.closeAfter = true;
    } else {
      // Under the request's read deadline, which an answer given on this
      // thread never armed.
      phase_ = phase::draining;
      armRequest(r.startedAt + c_.cfg.readTimeout);
      pumpBody();
      return;
    }
  }
  writeAnswer();
}

// ------------------------------------------------------------ answers

// A completion condition for writing `total` bytes that offers the socket
// up to writePiece bytes at a time, and moves the write deadline on
// whenever the socket took bytes. Asio's own conditions offer at most 64 KiB
// at a time, which costs a large answer a system call and a trip through
// the event loop per 64 KiB; offering all at once would hide the client's
// progress where a write completes only once all it was offered is taken
// (Windows' overlapped writes): a slow reader that keeps taking bytes would
// be cut at the write time-out.
auto connection::writingAll(std::size_t total) {
  return [this, total](const errorCode& ec, std::size_t written) -> std::size_t {
    if (ec) return 0;
    // Called before the first write too, with nothing written yet.
    if (written > 0) tookBytes();
    return std::min(total - written, writePiece);
  };
}

// An answer that the socket does not take at once may wait for the client
// for the write time-out, counted from the last byte it took.
void connection::startWriteDeadline() { armPhase(clock::now() + c_.cfg.writeTimeout); }

// Later, never earlier: the timer's wait, pending for an earlier moment,
// finds the deadline moved when it ends and waits again for what is left.
void connection::tookBytes() { deadlines_.setPhase(clock::now() + c_.cfg.writeTimeout); }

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
  startWriteDeadline();
  net::async_write(sock_, parts, writingAll(total - n),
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
  startWriteDeadline();
  net::async_write(sock_, net::buffer(out_), writingAll(out_.size()),
                   [self = shared_from_this()](const errorCode& ec, std::size_t) {
                     self->onWritten(ec);
                   });
}

void connection::onWritten(const errorCode& ec) {
  if (phase_ == phase::closed) return;
  deadlines_.clearPhase();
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

void connection::close() {
  if (phase_ == phase::closed) return;
  phase_ = phase::closed;
  setBusy(false);
  deadlines_.clear();
  errorCode ignored;
  sock_.close(ignored);
  body_.abandon([] { return error::make("http: connection closed"); });
  c_.connections.erase(shared_from_this());
}

}  // namespace velunara::http::detail
