/*
 * Turns one run of reg.exe into a single error: a failed start or wait is passed on, and a
 * non-zero exit code becomes text.
 */
#include "windows/registry.h"

#include "windows/environment.h"
#include "windows/process.h"

namespace velunara::app {

error reg(std::span<const std::string> args) {
  processOptions options;
  options.hiddenWindow = true;
  auto child = startProcess(systemTool("reg.exe"), args, options);
  if (!child) return child.error();
  auto code = child->wait();
  if (!code) return code.error();
  if (*code != 0) return error::make("exit status " + std::to_string(*code));
  return {};
}

}  // namespace velunara::app
