// Lower-case hexadecimal, the form in which digests and random tokens are
// written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velunara {

// `bytes` as lower-case hexadecimal, high nibble first.
std::string hexLower(std::span<const std::uint8_t> bytes);

// Whether every character of `text` is a digit 0-9 or a letter a-f (so
// also true for the empty text).
bool lowerHexDigits(std::string_view text);

}  // namespace velunara
