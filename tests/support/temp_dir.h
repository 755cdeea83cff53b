// A fresh temporary directory for one test, removed with everything in it
// when the object goes away. Works natively and under Wine.
#pragma once

#include <string>
#include <string_view>

namespace velunara::testing {

class tempDir {
 public:
  // Creates a new, empty directory under the system's temporary directory.
  // Throws std::runtime_error when it cannot, which fails the test.
  tempDir();
  // Removes the directory recursively; failures are ignored.
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  // The directory's path (UTF-8, with the platform's separators).
  const std::string& path() const { return path_; }
  // `name` inside the directory, joined with the platform's separator.
  std::string join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace velunara::testing
