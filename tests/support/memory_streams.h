// Streams over bytes held in memory, for the tests and the fuzz targets
// alike (no test framework here, so that the fuzz build can use it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace velunara::testing {

// A body held in memory, handed out in pieces of at most `piece` bytes.
class bytesReader final : public reader {
 public:
  explicit bytesReader(std::string bytes, std::size_t piece = 4096)
      : bytes_(std::move(bytes)), piece_(piece) {}
  explicit bytesReader(std::span<const std::uint8_t> bytes, std::size_t piece = 4096)
      : bytesReader(std::string(bytes.begin(), bytes.end()), piece) {}
  std::expected<std::size_t, error> read(std::span<std::uint8_t> out) override;

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Bytes held in memory, read by position. A read that reaches `failFrom` or
// beyond fails, as a disk that breaks part-way.
class memoryReaderAt final : public readerAt {
 public:
  explicit memoryReaderAt(std::span<const std::uint8_t> bytes,
                          std::uint64_t failFrom = UINT64_MAX)
      : bytes_(bytes.begin(), bytes.end()), failFrom_(failFrom) {}
  std::expected<std::size_t, error> readAt(std::uint64_t offset,
                                           std::span<std::uint8_t> out) const override;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t failFrom_;
};

}  // namespace velunara::testing
