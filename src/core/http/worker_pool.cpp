#include "core/http/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velunara::http {

namespace {

// One thread's mailbox; lives on that thread's stack and is reachable from
// the pool only while it is on the idle list.
struct worker {
  std::thread::id id = std::this_thread::get_id();
  std::condition_variable cv;
  std::function<void()> task;
};

}  // namespace

struct workerPool::state {
  explicit state(std::chrono::milliseconds limit) : idleLimit(limit) {}

  const std::chrono::milliseconds idleLimit;
  mutable std::mutex mu;  // guards what follows
  std::vector<worker*> idle;  // most recently idle last
  // Every thread's handle, until the thread detaches itself on its way out
  // or the pool's end takes it to join.
  std::unordered_map<std::thread::id, std::thread> handles;
  std::size_t threads = 0;
  bool closed = false;
};

namespace {

// The loop of one pool thread, started with its first task. The thread holds
// the pool's state, never the pool, so it may outlive the pool. It never
// signals anyone on its way out (under Wine a detached thread that signals
// and exits at once can lose the wake-up): an idle thread ending by itself
// detaches, and the pool's end joins the idle ones instead.
void workerLoop(std::shared_ptr<workerPool::state> s, std::function<void()> first) {
  worker self;
  std::function<void()> task = std::move(first);
  std::unique_lock lk(s->mu, std::defer_lock);
  for (;;) {
    task();
    // Drop what the task holds before idling, so an idle thread keeps
    // nothing of the last request alive.
    task = nullptr;
    lk.lock();
    if (s->closed) break;
    s->idle.push_back(&self);
    self.cv.wait_for(lk, s->idleLimit, [&] { return self.task != nullptr || s->closed; });
    if (self.task) {
      // run() took this thread off the idle list when it gave the task.
      task = std::move(self.task);
      self.task = nullptr;
      lk.unlock();
      continue;
    }
    // Idle too long, or the pool is gone: leave the list, then end.
    std::erase(s->idle, &self);
    break;
  }
  --s->threads;
  if (auto it = s->handles.find(std::this_thread::get_id()); it != s->handles.end()) {
    it->second.detach();
    s->handles.erase(it);
  }
}

}  // namespace

workerPool::workerPool(std::chrono::milliseconds idleLimit)
    : s_(std::make_shared<state>(idleLimit)) {}

workerPool::~workerPool() {
  // Idle threads end now and are joined, so that nothing of theirs (such as
  // a library's per-thread state) outlives the pool. Busy ones end after
  // their task and detach themselves; this may run on one of them.
  std::vector<std::thread> leaving;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    for (worker* w : s_->idle) {
      if (auto it = s_->handles.find(w->id); it != s_->handles.end()) {
        leaving.push_back(std::move(it->second));
        s_->handles.erase(it);
      }
      w->cv.notify_one();
    }
    s_->idle.clear();
  }
  for (auto& t : leaving) t.join();
}

bool workerPool::run(std::function<void()> task) {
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
  try {
    // Started under the lock, so the thread is in `handles` before it can
    // look for itself there.
    std::thread t(workerLoop, s_, std::move(task));
    const auto id = t.get_id();
    s_->handles.emplace(id, std::move(t));
    ++s_->threads;
    return true;
  } catch (...) {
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
