#include "support/host_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace velunara::testing {

std::string hostFile(std::string_view linuxPath) {
  std::string drivePath = "Z:" + std::string(linuxPath);
  std::replace(drivePath.begin(), drivePath.end(), '/', '\\');
  // Natively "Z:\..." is a relative name that does not exist; under Wine the
  // Linux path does not exist on the current drive.
  for (const std::string& candidate : {std::string(linuxPath), drivePath}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace velunara::testing
