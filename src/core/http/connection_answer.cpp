// The connection's answers (see connection.h): the handler's answer,
// serialised and written from the handler's own strings, the server's own
// whole answers, and what follows an answer: the next request, or the
// lingering close.

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/write.hpp>

#include "core/http/connection.h"

namespace velunara::http::detail {

namespace {

// An answer buffer larger than this is not kept for the next request.
constexpr std::size_t keptAnswerCapacity = 64 * 1024;

}  // namespace

// A completion condition for writing `total` bytes that offers the socket
// everything left on each write, and moves the write deadline on whenever
// the socket took bytes. Asio's own conditions offer at most 64 KiB at a
// time, which costs a large answer a system call and a trip through the
// event loop per 64 KiB.
auto connection::writingAll(std::size_t total) {
  return [this, total](const errorCode& ec, std::size_t written) -> std::size_t {
    if (ec) return 0;
    // Called before the first write too, with nothing written yet.
    if (written > 0) tookBytes();
    return total - written;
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

}  // namespace velunara::http::detail
