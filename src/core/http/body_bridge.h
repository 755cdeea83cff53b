// The body bridge: a handler thread reads the request body through the
// network thread, which fills the handler's own buffer straight from the
// socket while the handler's thread waits. One hand-off per buffer, whatever
// the size of the socket reads behind it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/stream.h"

namespace velunara::http {

// One body read by a handler thread, completed once by the network thread
// (or, when the server is torn down, by whoever drops it).
struct bridgeCall {
  std::span<std::uint8_t> out;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<std::size_t, error>> result;

  void complete(std::expected<std::size_t, error> r);
  std::expected<std::size_t, error> wait();
};

// Owns a pending call on the network side; a call dropped unanswered (its
// handler destroyed with the io_context, or a connection that went away)
// fails instead of hanging.
class callHandle {
 public:
  callHandle() = default;
  explicit callHandle(std::shared_ptr<bridgeCall> c) : call_(std::move(c)) {}
  callHandle(callHandle&& o) noexcept : call_(std::move(o.call_)) {}
  callHandle& operator=(callHandle&& o) noexcept;
  ~callHandle();

  explicit operator bool() const { return call_ != nullptr; }
  std::span<std::uint8_t> out() const { return call_->out; }
  void complete(std::expected<std::size_t, error> r) {
    if (call_) std::exchange(call_, nullptr)->complete(std::move(r));
  }
  void fail(const error& e) { complete(std::unexpected(e)); }

 private:
  std::shared_ptr<bridgeCall> call_;
};

// The request body as the handler reads it. Without a sender it is an empty
// body.
class bodyStream final : public reader {
 public:
  // Hands one read to the network thread; false when the server is gone.
  using sender = std::function<bool(callHandle)>;

  void open(sender s) { send_ = std::move(s); }
  std::expected<std::size_t, error> read(std::span<std::uint8_t> out) override;

 private:
  sender send_;
  bool ended_ = false;  // handler thread only
};

}  // namespace velunara::http
