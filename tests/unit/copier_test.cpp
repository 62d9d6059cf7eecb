// Chunk rounding: both directions truncate toward zero, so negative positions
// (a timeslip offset larger than a stored position) round up toward 0.
#include <gtest/gtest.h>

#include "copier.h"

namespace {

TEST(ChunkRounding, RoundsToTheChunkGridTowardZero) {
  struct Case {
    off_t val, down, up;
  } cases[] = {
      {0, 0, 0},          {1, 0, 192},         {191, 0, 192},
      {192, 192, 192},    {193, 192, 384},     {-1, 0, 0},
      {-192, -192, 0},    {-200, -192, 0},     {-383, -192, -192},
      {off_t{1} << 33, (off_t{1} << 33) / 192 * 192, ((off_t{1} << 33) + 191) / 192 * 192},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundToChunkDown(c.val), c.down) << c.val;
    EXPECT_EQ(RoundToChunkUp(c.val), c.up) << c.val;
  }
}

}  // namespace
