// Starting child processes, the one way every part of the program does it:
// arguments quoted so that the child receives them unchanged, standard
// input, output and error on the null device, and no other handle of ours
// inherited (a probe child must never hold the connector's listener).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/windows/base_windows.h"

namespace velunara::app {

struct processOptions {
  // Asks the child to keep its window hidden (STARTF_USESHOWWINDOW with
  // SW_HIDE); otherwise no window settings are passed.
  bool hiddenWindow = false;
  // The child's working directory; nullopt: it inherits ours.
  std::optional<std::string> workingDirectory;
};

// How a waited-for process ended.
struct exitStatus {
  std::uint32_t code = 0;
  // The time limit passed first and the process was terminated (its code is
  // then 1, the one termination gives it).
  bool terminated = false;
};

// A started child. Destroying it, or `release`, only lets go of our hold on
// the process: the process itself runs on.
class process {
 public:
  process() = default;
  process(win::handle h, std::uint32_t id) : h_(std::move(h)), id_(id) {}

  // Waits until the process ends; its exit code.
  std::expected<std::uint32_t, error> wait();
  // Waits at most `limit`. When the limit passes first the process is
  // terminated with exit code 1 and waited for a little longer, so that it
  // is gone when this returns.
  std::expected<exitStatus, error> waitFor(std::chrono::milliseconds limit);
  // Lets the process run on without waiting for it.
  void release() { h_.reset(); }

  explicit operator bool() const { return static_cast<bool>(h_); }
  std::uint32_t id() const { return id_; }
  HANDLE native() const { return h_.get(); }

 private:
  win::handle h_;
  std::uint32_t id_ = 0;
};

// Starts `program` (a full path; no search) with `args` after it. The
// child's command line holds the program's path as entry 0 and each
// argument quoted by the Windows rules; it inherits our environment, and
// our working directory unless `options` names one. No creation flags of
// our own are passed. Errors carry the system's description of the failure;
// a path or argument with a NUL byte cannot be passed and is refused.
std::expected<process, error> startProcess(const std::string& program,
                                           std::span<const std::string> args,
                                           const processOptions& options = {});

// The full path of the running program's executable, as the system reports
// it.
std::expected<std::string, error> ownExecutablePath();

}  // namespace velunara::app
