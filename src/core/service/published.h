// A value published whole for readers that must never wait on its writer.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace velunara {

// Holds the current version of an immutable value. A writer builds the next
// version beside it, however long that takes, and swaps it in; a reader
// takes the version that is current and keeps it for as long as it needs.
//
// The lock guards only the copy or the swap of one pointer, never the
// building of a version, so a reader waits for nothing slower than that.
// Not std::atomic<std::shared_ptr>: libstdc++ 12's load releases its spin
// lock with a relaxed write, which leaves the pointer's read unordered with
// the next store.
template <class T>
class published {
 public:
  published() = default;
  explicit published(std::shared_ptr<const T> first) : current_(std::move(first)) {}
  published(const published&) = delete;
  published& operator=(const published&) = delete;

  // The current version; null until the first publish.
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  void publish(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(mu_);
      current_.swap(next);
    }
    // `next` now holds the old version: freed, if this was its last
    // holder, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> current_;
};

}  // namespace velunara
