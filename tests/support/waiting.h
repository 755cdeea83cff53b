// Bounded waits for tests. Polling rather than condition variables: under
// Wine a thread that signals and exits at once can lose the wake-up. Every
// wait has a limit, so a server that hangs fails its test instead of
// stalling the run.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace velunara::testing {

// Polls `pred` until it holds or `timeout` passes; true when it held.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A latch that a test opens, and that counts who arrived at it; waiters
// give up after their own bound.
class latch {
 public:
  void open() { open_ = true; }
  bool isOpen() const { return open_; }
  // Arrives and waits; true when opened within `timeout`.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    arrive();
    return eventually([this] { return isOpen(); }, timeout);
  }
  // Arrives without waiting.
  void arrive() { ++arrived_; }
  int arrived() const { return arrived_; }

 private:
  std::atomic<bool> open_{false};
  std::atomic<int> arrived_{0};
};

}  // namespace velunara::testing
