// Runs a function when the scope that holds it ends, whichever way it ends:
// the clean-up of something that has no owner type of its own (closing a
// listener, a catalog, a descriptor), written where the thing is acquired.
#pragma once

#include <utility>

namespace velunara {

template <class F>
class scopeExit {
 public:
  explicit scopeExit(F f) : f_(std::move(f)) {}
  ~scopeExit() { f_(); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  F f_;
};

}  // namespace velunara
