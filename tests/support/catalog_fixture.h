// A catalog over a real temporary directory and a recording driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/app_layout.h"
#include "core/catalog/catalog.h"
#include "support/memory_streams.h"
#include "support/recording_driver.h"
#include "support/temp_dir.h"

namespace velunara::testing {

// `size` zero bytes, without holding them; counts what was read.
class zerosReader final : public reader {
 public:
  explicit zerosReader(std::uint64_t size) : left_(size) {}
  std::expected<std::size_t, error> read(std::span<std::uint8_t> out) override;
  std::uint64_t consumed = 0;

 private:
  std::uint64_t left_;
};

class catalogTest : public ::testing::Test {
 protected:
  // The catalog directory, one level below the temporary directory so that
  // opening must create it.
  std::string dir() const { return tmp.join(catalogDirName); }
  std::string path(std::string_view name) const;
  std::unique_ptr<catalog> open();
  // Writes a file in the catalog directory (created if needed).
  void put(std::string_view name, std::string_view content);
  void putDir(std::string_view name);
  std::string content(std::string_view name) const;  // "" when missing
  bool exists(std::string_view name) const;
  // Entry names of the catalog directory, sorted.
  std::vector<std::string> names() const;

  tempDir tmp;
  recordingDriver os;
};

// A valid identifier made of one repeated digit, for hand-written files.
std::string idOf(char digit);
// The SHA-256 of `bytes` in lower-case hexadecimal.
std::string digestOf(const std::vector<std::uint8_t>& bytes);

}  // namespace velunara::testing
