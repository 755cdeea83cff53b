// A request body's way from the socket: into the handler's buffer while the
// handler runs (its reads reach the network thread through the body
// bridge), or into a buffer of the pump's own, to be dropped, after it
// returned. The pump owns the body's framing (a declared length, or chunks
// parsed by the request's parser, whose framing it counts against the
// limit), the handler's pending read, the error that fails every later
// read, and the drop buffer. It reads and keeps count; what an outcome
// means for the request and the connection is the connection's to decide.
// Network thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/error.h"
#include "core/http/body_bridge.h"
#include "core/http/server_core.h"

namespace velunara::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

class bodyPump {
 public:
  using parser = bhttp::request_parser<bhttp::buffer_body>;

  // `framingLimit`: the most chunk framing a body may carry beyond its
  // allowance (the connection's buffer limit).
  explicit bodyPump(std::size_t framingLimit);
  bodyPump(const bodyPump&) = delete;
  bodyPump& operator=(const bodyPump&) = delete;

  // A new request's parser, before its header is read: what the pump knew
  // of the last request is forgotten, and the parser reports each chunk's
  // framing to the pump. `p` must outlive the request.
  void attach(parser& p);
  // The header is complete: the body's framing, from the parser. Returns
  // the declared length; nullopt for a chunked body.
  std::optional<std::uint64_t> frame();
  // The whole body has been read.
  bool ended() const { return ended_; }
  // What is left unread is small enough to drop, so that the connection
  // can be kept after an answer given before the body was read.
  bool cheapToDrop() const;

  // The handler's read. True when it is now pending: the caller starts
  // read() for it. False when it was answered at once: the body's end, an
  // earlier failure, or a read already pending.
  bool take(callHandle call);
  bool readPending() const { return static_cast<bool>(pending_); }
  // Fails every read from now on with `e` (the first error stays), the
  // pending one included once its socket read ends.
  void setError(const error& e);
  const error& readError() const { return error_; }
  // Fails the pending read, if any, with what `why` makes: the request is
  // over. Made only when a read is pending, which is seldom: every request
  // ends here.
  template <class Why>
  void abandon(Why why) {
    if (pending_) pending_.fail(why());
  }

  // Reads the next piece of the body: into the rest of the pending read's
  // buffer, or into the drop buffer when `dropping`. `done(ec, n)` runs
  // when the piece has come, possibly at once; the caller then passes what
  // it got to took().
  template <class Done>
  void read(tcp::socket& sock, beast::flat_buffer& buf, bool dropping, Done&& done);

  enum class outcome {
    more,             // read() again
    delivered,        // the handler's buffer is full: its read completed
    ended,            // the body has ended; a pending read completed
    failed,           // the socket read failed: so does the handler's read
    framingTooLarge,  // the chunk framing went past the limit
    dropped,          // dropping: the body has ended
    dropFailed,       // dropping: the socket read failed, or the framing went past the limit
    tooMuchToDrop,    // dropping: more came than is worth dropping
  };
  // `n` bytes of the body reached their destination, or the read failed
  // with `ec`.
  outcome took(errorCode ec, std::size_t n, bool dropping);

 private:
  std::span<std::uint8_t> destination(bool dropping);
  void countFraming(std::uint64_t size, std::size_t extSize, errorCode& ec);

  const std::size_t framingLimit_;
  parser* parser_ = nullptr;
  // The parser calls this for every chunk header. Kept here, as the parser
  // holds on to it by reference.
  std::function<void(std::uint64_t, beast::string_view, errorCode&)> onChunkHeader_;

  // The current request's body.
  bool chunked_ = false;
  std::uint64_t left_ = 0;  // of a body with a declared length
  bool ended_ = true;
  // Chunk framing beyond the allowance so far, and whether it went past
  // the limit.
  std::uint64_t framing_ = 0;
  bool framingExceeded_ = false;
  // The handler's pending read, and how much of its buffer is filled.
  callHandle pending_;
  std::size_t filled_ = 0;
  // Set when a body read failed or the read time-out passed; every later
  // read fails with it.
  error error_;
  std::uint64_t dropped_ = 0;

  // Made at the first drop and kept for the connection's life.
  std::unique_ptr<std::uint8_t[]> dropBuf_;
};

// The size of the drop buffer.
inline constexpr std::size_t dropBufferSize = 64 * 1024;

// A body with a declared length goes straight from the socket (after what
// came with the header); a chunked one through the parser, which copies
// chunk data out of `buf`.
template <class Done>
void bodyPump::read(tcp::socket& sock, beast::flat_buffer& buf, bool dropping, Done&& done) {
  const std::span<std::uint8_t> into = destination(dropping);
  if (!chunked_) {
    if (buf.size() > 0) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({buf.size(), left_, into.size()}));
      std::memcpy(into.data(), buf.data().data(), n);
      buf.consume(n);
      done(errorCode{}, n);
      return;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
    sock.async_read_some(net::buffer(into.data(), want), std::forward<Done>(done));
    return;
  }
  // The caller has no read into `buf` pending, so reserving is safe.
  if (buf.capacity() < buf.max_size()) buf.reserve(buf.max_size());
  auto& body = parser_->get().body();
  body.data = into.data();
  body.size = into.size();
  body.more = true;
  bhttp::async_read_some(
      sock, buf, *parser_,
      [this, size = into.size(), done = std::forward<Done>(done)](const errorCode& ec,
                                                                  std::size_t) mutable {
        auto& body = parser_->get().body();
        const std::size_t n = size - body.size;
        body.data = nullptr;
        body.size = 0;
        done(ec, n);
      });
}

}  // namespace velunara::http::detail
