/*
 * Checks that 64-bit add, subtract and multiply stop at the nearer end of the range instead of
 * overflowing, with each operand pair run through all three.
 */
#include "core/clock/saturating.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct Case {
  int64_t a;
  int64_t b;
  int64_t sum;
  int64_t difference;
  int64_t product;
};

TEST(Saturating, ClampsAtTheRangeInTheDirectionOfTheTrueResult) {
  // Some rows land exactly on a limit: -1 - kMax is kMin with no clamping, while 0 - kMin is one
  // past kMax and clamps. (kMax / 1000 + 1) * 1000 passes kMax by 193.
  const Case cases[] = {
      {5, -7, -2, 12, -35},
      {kMax, 1, kMax, kMax - 1, kMax},
      {kMin, -1, kMin, kMin + 1, kMax},
      {kMin, 1, kMin + 1, kMin, kMin},
      {1, kMin, kMin + 1, kMax, kMin},
      {-1, kMax, kMax - 1, kMin, -kMax},
      {kMax / 1000 + 1, 1000, kMax / 1000 + 1001, kMax / 1000 - 999, kMax},
      {-(kMax / 1000) - 1, 1000, -(kMax / 1000) + 999, -(kMax / 1000) - 1001, kMin},
      {0, kMin, kMin, kMax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
    EXPECT_EQ(saturating_sub(c.a, c.b), c.difference);
    EXPECT_EQ(saturating_mul(c.a, c.b), c.product);
  }
}

}  // namespace
}  // namespace korvel
