/*
 * Makes a randomly named directory, keeps its path as a UTF-8 string and converts that back to a
 * filesystem path for the cleanup. The destructor restores access before it deletes, since
 * remove_all cannot empty a directory it may not read or write.
 */
#include "support/temp_dir.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/text/hex.h"
#include "platform/platform.h"

namespace velunara::testing {

namespace fs = std::filesystem;

namespace {

// std::filesystem speaks UTF-8 only through char8_t.
fs::path fromUTF8(std::string_view s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string toUTF8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

tempDir::tempDir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary directory: " + ec.message());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<std::uint8_t, 8> r{};
    if (error err = platform::randomBytes(r)) {
      throw std::runtime_error("no random bytes: " + err.text());
    }
    const fs::path candidate = base / fromUTF8("velunara-test-" + hexLower(r));
    // A name already taken by a directory gives false with no error set, which leads to another
    // draw. Only a true result sets path_, so the destructor never deletes a directory that this
    // object did not create.
    if (fs::create_directory(candidate, ec)) {
      path_ = toUTF8(candidate);
      return;
    }
    if (ec) throw std::runtime_error("cannot create " + toUTF8(candidate) + ": " + ec.message());
  }
  throw std::runtime_error("no free temporary directory name");
}

// Gives the owner full access to `dir` and every directory under it, so
// that a test which took permissions away does not keep its files behind.
static void restoreAccess(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    // is_directory follows symbolic links, so the second test keeps the walk from changing
    // permissions outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) restoreAccess(it->path());
  }
}

tempDir::~tempDir() {
  if (path_.empty()) return;
  restoreAccess(fromUTF8(path_));
  std::error_code ec;
  fs::remove_all(fromUTF8(path_), ec);
}

std::string tempDir::join(std::string_view name) const {
  return platform::joinPath(path_, name);
}

}  // namespace velunara::testing
