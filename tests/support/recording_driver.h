// A session font table for tests: records every call and refuses on demand.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/catalog/catalog.h"

namespace velunara::testing {

class recordingDriver final : public driver {
 public:
  // Calls as "add NAME", "remove NAME" or "notify", NAME being the file
  // name without its directory.
  std::vector<std::string> calls() const;
  void clearCalls();
  // File names whose add or remove fails.
  void refuseAdd(const std::string& name);
  void refuseRemove(const std::string& name);
  void allowAll();
  // Runs inside every remove, before its result; lets a test change the
  // world at exactly that moment.
  std::function<void(const std::string& path)> onRemove;

  error add(const std::string& path) override;
  void notify() override;
  error remove(const std::string& path) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::set<std::string> refuseAdd_, refuseRemove_;
};

}  // namespace velunara::testing
