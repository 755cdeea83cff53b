// One-slot gates: room for one holder, taken without waiting.
#pragma once

#include <atomic>

namespace velunara {

class oneSlotGate {
 public:
  // Takes the slot; false at once when it is held.
  bool tryTake() { return !held_.exchange(true, std::memory_order_acquire); }
  void release() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Holds a taken slot until the end of the scope.
class gateHold {
 public:
  explicit gateHold(oneSlotGate& g) : g_(g.tryTake() ? &g : nullptr) {}
  ~gateHold() {
    if (g_) g_->release();
  }
  gateHold(const gateHold&) = delete;
  gateHold& operator=(const gateHold&) = delete;
  explicit operator bool() const { return g_ != nullptr; }

 private:
  oneSlotGate* g_;
};

}  // namespace velunara
