#include "core/http/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velunara::http {

namespace {

// One thread's mailbox; lives on that thread's stack and is reachable from
// the pool only while it is on the idle list.
struct worker {
  std::condition_variable cv;
  std::function<void()> task;
};

}  // namespace

struct workerPool::state {
  explicit state(std::chrono::milliseconds limit) : idleLimit(limit) {}

  const std::chrono::milliseconds idleLimit;
  mutable std::mutex mu;  // guards what follows
  std::vector<worker*> idle;  // most recently idle last
  std::size_t threads = 0;
  bool closed = false;
};

namespace {

// The loop of one pool thread, started with its first task. The thread holds
// the pool's state, never the pool, so it may outlive the pool. It never
// signals anyone on its way out: nothing waits for a thread to end.
void workerLoop(std::shared_ptr<workerPool::state> s, std::function<void()> first) {
  worker self;
  std::function<void()> task = std::move(first);
  for (;;) {
    task();
    // Drop what the task holds before idling, so an idle thread keeps
    // nothing of the last request alive.
    task = nullptr;
    std::unique_lock lk(s->mu);
    if (s->closed) break;
    s->idle.push_back(&self);
    self.cv.wait_for(lk, s->idleLimit, [&] { return self.task != nullptr || s->closed; });
    if (self.task) {
      // run() took this thread off the idle list when it gave the task.
      task = std::move(self.task);
      self.task = nullptr;
      continue;
    }
    // Idle too long, or the pool is gone: leave the list, then end.
    std::erase(s->idle, &self);
    break;
  }
  std::lock_guard lk(s->mu);
  --s->threads;
}

}  // namespace

workerPool::workerPool(std::chrono::milliseconds idleLimit)
    : s_(std::make_shared<state>(idleLimit)) {}

workerPool::~workerPool() {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  for (worker* w : s_->idle) w->cv.notify_one();
  s_->idle.clear();
}

bool workerPool::run(std::function<void()> task) {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->idle.empty()) {
      worker* w = s_->idle.back();
      s_->idle.pop_back();
      w->task = std::move(task);
      // Notified under the lock: the worker cannot time out and leave
      // between being chosen and being woken.
      w->cv.notify_one();
      return true;
    }
    ++s_->threads;
  }
  try {
    std::thread(workerLoop, s_, std::move(task)).detach();
    return true;
  } catch (...) {
    std::lock_guard lk(s_->mu);
    --s_->threads;
    return false;
  }
}

std::size_t workerPool::threads() const {
  std::lock_guard lk(s_->mu);
  return s_->threads;
}

std::size_t workerPool::idle() const {
  std::lock_guard lk(s_->mu);
  return s_->idle.size();
}

}  // namespace velunara::http
