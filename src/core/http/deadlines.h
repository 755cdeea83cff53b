// A connection's two deadlines, watched by one timer. The phase deadline
// (the header, idle, write and linger limits) closes the connection unanswered; the
// request deadline (the read limit) cancels the request being served. Both
// are kept here and the timer is only ever moved earlier, never later: a
// request on a kept-alive connection then costs no timer change at all, and
// a timer that fires early (its deadline was moved later meanwhile) is
// started again for what is left.
//
// The owner asks after each change whether the timer needs a new wait
// (needsWait), starts it with a handler that keeps the owner alive (wait),
// and when that handler runs without an error asks which deadline passed
// (passed). Network thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace velunara::http::detail {

class deadlines {
 public:
  using clock = std::chrono::steady_clock;
  enum class kind { none, phase, request };

  template <class Executor>
  explicit deadlines(Executor&& ex) : timer_(std::forward<Executor>(ex)) {}

  // clock::time_point::max() leaves the deadline unset.
  void setPhase(clock::time_point at) { phase_ = at; }
  void clearPhase() { phase_ = clock::time_point::max(); }
  void setRequest(clock::time_point at) { request_ = at; }
  void clearRequest() { request_ = clock::time_point::max(); }
  // Clears both and cancels the timer's wait, whose handler sees an error.
  void clear() {
    clearPhase();
    clearRequest();
    timer_.cancel();
    pending_ = false;
  }

  // True when a deadline is set and no wait ends at or before it.
  bool needsWait() const {
    const auto next = earliest();
    return next != clock::time_point::max() && !(pending_ && waitEnd_ <= next);
  }

  // Waits until the earliest deadline; `h(errorCode)` runs then, or with
  // an error when the wait is replaced or cancelled. A wait still pending
  // is replaced. Call only when needsWait().
  template <class Handler>
  void wait(Handler&& h) {
    waitEnd_ = earliest();
    pending_ = true;
    timer_.expires_at(waitEnd_);  // cancels a pending wait
    timer_.async_wait(
        [this, h = std::forward<Handler>(h)](const boost::system::error_code& ec) mutable {
          // A wait that ended without an error is over; one that was
          // replaced leaves its successor pending.
          if (!ec) pending_ = false;
          h(ec);
        });
  }

  // The deadline that has passed by `now`, the phase deadline first, or
  // none; the one reported is cleared, so that it is reported once.
  kind passed(clock::time_point now) {
    if (now >= phase_) {
      clearPhase();
      return kind::phase;
    }
    if (now >= request_) {
      clearRequest();
      return kind::request;
    }
    return kind::none;
  }

 private:
  clock::time_point earliest() const { return std::min(phase_, request_); }

  boost::asio::steady_timer timer_;
  clock::time_point phase_ = clock::time_point::max();
  clock::time_point request_ = clock::time_point::max();
  bool pending_ = false;  // a wait ending at waitEnd_ is pending
  clock::time_point waitEnd_;
};

}  // namespace velunara::http::detail
