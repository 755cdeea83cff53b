/*
 * Carries each body read from the handler thread to the network side and blocks until a result is
 * stored, the first one being final.
 */
#include "core/http/body_bridge.h"

#include "core/http/server.h"

namespace velunara::http {

void bridgeCall::complete(std::expected<std::size_t, error> r) {
  {
    std::lock_guard lk(mu);
    if (result) return;
    result = std::move(r);
  }
  cv.notify_one();
}

std::expected<std::size_t, error> bridgeCall::wait() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return result.has_value(); });
  return *result;
}

callHandle& callHandle::operator=(callHandle&& o) noexcept {
  if (this != &o) {
    // The call held so far must fail before it is replaced, or its waiter could sleep forever.
    fail(serverClosed());
    call_ = std::move(o.call_);
  }
  return *this;
}

callHandle::~callHandle() { fail(serverClosed()); }

std::expected<std::size_t, error> bodyStream::read(std::span<std::uint8_t> out) {
  if (!send_ || ended_ || out.empty()) return 0;
  auto call = std::make_shared<bridgeCall>();
  call->out = out;
  if (!send_(callHandle(call))) return std::unexpected(serverClosed());
  auto r = call->wait();
  // A count of zero marks the end, so later reads return 0 without another hand-off.
  if (r && *r == 0) ended_ = true;
  return r;
}

}  // namespace velunara::http
