/*
 * Serves reads from bytes in memory: one reader moves its own position forward with each read, the
 * other takes the offset from its caller and keeps none.
 */
#include "support/memory_streams.h"

#include <algorithm>
#include <cstring>

namespace velunara::testing {

std::expected<std::size_t, error> bytesReader::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min({out.size(), piece_, bytes_.size() - pos_});
  if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::expected<std::size_t, error> memoryReaderAt::readAt(std::uint64_t offset,
                                                         std::span<std::uint8_t> out) const {
  if (offset >= bytes_.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
  // With failFrom_ at 10, bytes 6 to 9 can be read; asking for byte 10 too fails the whole read.
  if (offset + n > failFrom_) return std::unexpected(error::make("read failed"));
  if (n > 0) std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

}  // namespace velunara::testing
