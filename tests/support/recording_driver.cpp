/*
 * Logs each add, notify and remove under one mutex, and fails an add or remove whose bare file
 * name is in the matching refusal set. A refusal lasts until allowAll, and the refused call is
 * logged too.
 */
#include "support/recording_driver.h"

namespace velunara::testing {

namespace {
std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

std::vector<std::string> recordingDriver::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void recordingDriver::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void recordingDriver::refuseAdd(const std::string& name) {
  std::lock_guard lock(mu_);
  refuseAdd_.insert(name);
}

void recordingDriver::refuseRemove(const std::string& name) {
  std::lock_guard lock(mu_);
  refuseRemove_.insert(name);
}

void recordingDriver::allowAll() {
  std::lock_guard lock(mu_);
  refuseAdd_.clear();
  refuseRemove_.clear();
}

error recordingDriver::add(const std::string& path) {
  std::lock_guard lock(mu_);
  const std::string name = baseName(path);
  calls_.push_back("add " + name);
  if (refuseAdd_.contains(name)) return error::make("Falha no registro temporário.");
  return {};
}

void recordingDriver::notify() {
  std::lock_guard lock(mu_);
  calls_.push_back("notify");
}

error recordingDriver::remove(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("remove " + baseName(path));
    hook = onRemove;
  }
  // The hook runs with mu_ free, since it may call calls() or refuseRemove(), which lock it again.
  // The refusals are looked up only afterwards, so one added by the hook already fails this
  // remove.
  if (hook) hook(path);
  std::lock_guard lock(mu_);
  if (refuseRemove_.contains(baseName(path))) return error::make("Falha na remoção.");
  return {};
}

}  // namespace velunara::testing
