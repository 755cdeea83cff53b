#include "core/http/body_pump.h"

#include <limits>
#include <utility>

#include <boost/beast/http/error.hpp>

namespace velunara::http::detail {

namespace {

// An unread body remainder below this is read and dropped after the handler,
// so the connection can be kept; a larger one closes the connection.
constexpr std::uint64_t maxDropped = 256 * 1024;
// The framing each chunk may carry for free, on top of twice its data
// (room for a short extension and the line ends): ordinary clients never
// come near the limit.
constexpr std::uint64_t chunkFramingAllowance = 16;

}  // namespace

bodyPump::bodyPump(std::size_t framingLimit) : framingLimit_(framingLimit) {
  onChunkHeader_ = [this](std::uint64_t size, beast::string_view ext, errorCode& ec) {
    countFraming(size, ext.size(), ec);
  };
}

void bodyPump::attach(parser& p) {
  parser_ = &p;
  p.on_chunk_header(onChunkHeader_);
  chunked_ = false;
  left_ = 0;
  ended_ = true;
  framing_ = 0;
  framingExceeded_ = false;
  if (pending_) pending_.fail(error::make("http: body read after the request ended"));
  filled_ = 0;
  error_ = {};
  dropped_ = 0;
}

std::optional<std::uint64_t> bodyPump::frame() {
  chunked_ = parser_->chunked();
  left_ = chunked_ ? 0 : parser_->content_length().value_or(0);
  ended_ = chunked_ ? parser_->is_done() : left_ == 0;
  if (chunked_) return std::nullopt;
  return left_;
}

bool bodyPump::cheapToDrop() const { return chunked_ || left_ < maxDropped; }

bool bodyPump::take(callHandle call) {
  if (pending_) {
    call.fail(error::make("http: concurrent body reads"));
    return false;
  }
  if (error_) {
    call.fail(error_);
    return false;
  }
  if (ended_) {
    call.complete(0);
    return false;
  }
  pending_ = std::move(call);
  filled_ = 0;
  return true;
}

void bodyPump::setError(const error& e) {
  if (!error_) error_ = e;
}

std::span<std::uint8_t> bodyPump::destination(bool dropping) {
  if (!dropping) return pending_.out().subspan(filled_);
  if (!dropBuf_) dropBuf_ = std::make_unique<std::uint8_t[]>(dropBufferSize);
  return {dropBuf_.get(), dropBufferSize};
}

// The handler's read is completed once its buffer is full or the body has
// ended: one hand-off however many socket reads it took.
bodyPump::outcome bodyPump::took(errorCode ec, std::size_t n, bool dropping) {
  if (!chunked_) left_ -= n;
  if (dropping) {
    dropped_ += n;
  } else {
    filled_ += n;
  }
  if (ec == bhttp::error::need_buffer) ec = {};  // the destination is full
  if (ec) {
    if (dropping) return outcome::dropFailed;
    if (framingExceeded_ || ec == bhttp::error::buffer_overflow) {
      // A size line or trailer too long to buffer, or too much framing in
      // all.
      setError(error::make("http: chunk framing too large"));
      pending_.fail(error_);
      return outcome::framingTooLarge;
    }
    setError((ec == bhttp::error::partial_message || ec == net::error::eof)
                 ? error::make("unexpected EOF")
                 : ioError(ec));
    if (filled_ > 0) {
      pending_.complete(filled_);  // the error comes with the next read
    } else {
      pending_.fail(error_);
    }
    return outcome::failed;
  }
  ended_ = chunked_ ? parser_->is_done() : left_ == 0;
  if (dropping) {
    if (ended_) return outcome::dropped;
    return dropped_ > maxDropped ? outcome::tooMuchToDrop : outcome::more;
  }
  if (ended_) {
    pending_.complete(filled_);
    return outcome::ended;
  }
  if (filled_ == pending_.out().size()) {
    pending_.complete(filled_);
    return outcome::delivered;
  }
  return outcome::more;  // only framing was parsed, or the buffer has room left
}

void bodyPump::countFraming(std::uint64_t size, std::size_t extSize, errorCode& ec) {
  // The size line (digits, extensions, line break) and the line break that
  // ends the chunk's data, less what the chunk may carry for free.
  std::uint64_t digits = 1;
  for (std::uint64_t v = size; v >= 16; v >>= 4) ++digits;
  framing_ += digits + extSize + 4;
  const std::uint64_t maxSize = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t free =
      size > (maxSize - chunkFramingAllowance) / 2 ? maxSize : chunkFramingAllowance + 2 * size;
  framing_ = framing_ > free ? framing_ - free : 0;
  if (framing_ > framingLimit_) {
    framingExceeded_ = true;
    ec = bhttp::error::bad_chunk_extension;
  }
}

}  // namespace velunara::http::detail
