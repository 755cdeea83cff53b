/*
 * Turns bytes into lower-case hexadecimal text and tests whether text holds such digits alone.
 */
#include "core/text/hex.h"

namespace velunara {

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // For 0x4f, b >> 4 is 4 and b & 0x0f is 15, giving "4f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

bool lowerHexDigits(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace velunara
