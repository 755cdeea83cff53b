/*
 * Pins hexLower's output: two lowercase digits per byte, leading zeros kept, empty in, empty out.
 */
#include "core/text/hex.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velunara {
namespace {

TEST(HexLower, HighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexLower(bytes), "000fa5ff");
  EXPECT_EQ(hexLower({}), "");
}

}  // namespace
}  // namespace velunara
