// File operations built on the platform's primitives alone, the same on
// every platform.
#include "platform/platform.h"

#include <vector>

namespace velunara::platform {

file& file::operator=(file&& o) noexcept {
  if (this != &o) {
    (void)close();
    h_ = o.h_;
    o.h_ = invalid;
  }
  return *this;
}

file::~file() { (void)close(); }

std::expected<std::string, error> readAll(file& f) {
  std::string out;
  // On the heap: MinGW threads have small stacks.
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = f.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::expected<std::string, error> readFile(const std::string& path) {
  auto f = openRead(path);
  if (!f) return std::unexpected(f.error());
  return readAll(*f);
}

}  // namespace velunara::platform
