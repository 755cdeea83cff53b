/*
 * Asks about a font in a child process and maps its exit code to true, false or no answer; the
 * short overload supplies this executable and the default limit, and the long one does the work.
 */
#include "windows/visibility_probe.h"

#include <string>

#include "windows/process.h"

namespace velunara::app {

std::optional<bool> checkOtherProcess(const font& f) {
  const auto self = ownExecutablePath();
  if (!self) return std::nullopt;
  return checkOtherProcess(f, *self, probeTimeLimit);
}

std::optional<bool> checkOtherProcess(const font& f, const std::string& program,
                                      std::chrono::milliseconds limit) {
  // The limit counts from before the start, so a slow start eats into it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string args[] = {std::string(probeOption), f.Menu, f.Family};
  auto child = startProcess(program, args);
  if (!child) return std::nullopt;
  // If the start used up the whole limit, this is zero or negative; of 500 ms with 120 spent, 380
  // remain.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const auto status = child->waitFor(left);
  if (!status || status->terminated) return std::nullopt;
  if (status->code == 0) return true;
  if (status->code == 2) return false;
  return std::nullopt;
}

}  // namespace velunara::app
