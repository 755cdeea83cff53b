// Lower-case hexadecimal, the form in which digests and random tokens are
// written.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velunara {

// `bytes` as lower-case hexadecimal, high nibble first.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace velunara
