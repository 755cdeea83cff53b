// The connection's body pump (see connection.h): the body of a request goes
// from the socket to the handler's buffer while the handler runs, and is
// read and dropped after it returned, or the connection closes instead.

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/http/connection.h"

namespace velunara::http::detail {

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

}  // namespace

// ------------------------------------------------------------ reading the body

// A handler thread's body read, posted to this thread by the bridge.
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

// Reading the body for the handler, or writing "100 Continue" before it,
// failed.
void connection::bodyReadFailed(const errorCode& ec) {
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
}

// ------------------------------------------------------------ chunk framing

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

// ------------------------------------------------------------ after the handler

// The handler has answered: what it left unread of the body is dropped
// first when that is cheap, so that the connection can be kept; otherwise
// the connection closes after the answer.
void connection::answerAfterBody() {
  requestState& r = *current_;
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

void connection::startDrain() {
  phase_ = phase::draining;
  if (!drainBuf_) drainBuf_ = std::make_unique<std::uint8_t[]>(drainBufferSize);
  pumpBody();
}

}  // namespace velunara::http::detail
