// A byte stream read in pieces, such as an HTTP request body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/error.h"

namespace velunara {

class reader {
 public:
  virtual ~reader() = default;
  // Reads up to out.size() bytes into out. Returns the count read; 0 means
  // the end of the stream (never returned for an empty `out` before the end
  // unless out is empty). May block.
  virtual std::expected<std::size_t, error> read(std::span<std::uint8_t> out) = 0;
};

}  // namespace velunara

namespace velunara {

// A source read by absolute position, such as an open file.
class readerAt {
 public:
  virtual ~readerAt() = default;
  // Reads up to out.size() bytes at `offset` without moving any file
  // position; fewer only at the end of the data.
  virtual std::expected<std::size_t, error> readAt(
      std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

}  // namespace velunara
