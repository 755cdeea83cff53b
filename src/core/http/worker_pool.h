// Threads for request handlers, kept for reuse. A task never waits for a
// thread: when no thread is idle, a new one starts, so a handler that blocks
// for minutes (a question to the user, a slow upload) delays no other
// request. A thread left idle for `idleLimit` ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velunara::http {

class workerPool {
 public:
  explicit workerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(60));
  // Idle threads end at once; busy ones end after their task. Safe on one of
  // the pool's own threads.
  ~workerPool();
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Runs `task` on an idle thread, or on a new one. False when no thread
  // could be started; `task` has not run then.
  bool run(std::function<void()> task);

  // Threads alive, and of those the idle ones.
  std::size_t threads() const;
  std::size_t idle() const;

  struct state;  // shared with the threads, which may outlive the pool

 private:
  std::shared_ptr<state> s_;
};

}  // namespace velunara::http
