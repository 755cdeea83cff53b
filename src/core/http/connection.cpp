// The connection's state machine (see connection.h): waiting for a request,
// its header, the hand-off to the handler, and failures. The body pump and
// the answers have files of their own; this file and the body pump's are the
// only ones that run Beast's parser.

#include "core/http/connection.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/text/ascii.h"

namespace velunara::http::detail {

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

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
// connections: it runs on the server's lookup thread while the header
// arrives, and the connection goes on reading meanwhile. False when the
// client cannot be looked up, so that the connection must close: its
// endpoints are gone (the client left), or the lookups' queue is full.
bool connection::lookUpClient() {
  if (!c_.lookups.started()) {
    peer_ = peerVerdict::unknown;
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

// Nullopt: the server could not run the lookup, and a client not looked
// up is never served.
void connection::onLookedUp(std::optional<peerVerdict> v) {
  if (phase_ == phase::closed) return;
  if (!v) {
    close();
    return;
  }
  peer_ = *v;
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
  requestState& r = *current_;
  handlerTask& task = *r.task;
  r.chunked = r.parser.chunked();
  r.bodyLeft = r.chunked ? 0 : r.parser.content_length().value_or(0);
  if (!r.chunked) task.req.contentLength = r.bodyLeft;
  r.bodyDone = r.chunked ? r.parser.is_done() : r.bodyLeft == 0;
  task.req.body = &task.body;
  if (!r.bodyDone) {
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
    r.expectContinue = r.version >= 11 && !r.bodyDone;
  } else if (!expect.empty()) {
    r.task->w = responseWriter();
    r.task->w.writeHeader(417);
    r.closeAfter = true;
    writeAnswer();
    return false;
  }
  return true;
}

// The request is the handler's from now on; it waits for the client's
// lookup when that has not ended yet.
void connection::handOver() {
  requestState& r = *current_;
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
// hand-off to a handler thread and back. A request it passes on takes its
// decision along: written here before the task goes to the pool, whose
// hand-off makes it visible to the handler's thread.
bool connection::answerQuickly() {
  handlerTask& task = *current_->task;
  quickOutcome outcome;
  try {
    outcome = c_.quick(task.w, task.req);
  } catch (...) {
    handlerDone(false);
    return true;
  }
  if (!outcome.answered) {
    task.w = responseWriter();
    task.req.decision = std::move(outcome.decision);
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
  answerAfterBody();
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

    case step::body:
      bodyReadFailed(ec);
      return;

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
