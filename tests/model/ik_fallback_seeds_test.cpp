/*
 * Tests the fallback seed list that vesko_ptp_fallback_ik_seeds builds from an arm side and
 * per-joint limits. Fixed seeds come first: joint 4 bent to π/2, all zeros, then the range
 * midpoints. Later seeds spread over the ranges by van der Corput fractions, with a different
 * prime base per joint. The tests also cover clamping of fixed seeds into narrow ranges and the
 * order of argument checks. Limits are read from a real model, so expected values follow that
 * product's ranges.
 */
#include <gtest/gtest.h>

#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "model/model_test_support.h"
#include "model/robot_model.h"

namespace tessimor {
namespace {

using detail::vesko_ptp_fallback_ik_seeds;
using test::Joints;

struct Limits {
  Joints lower, upper;
};

// Builds a throwaway model for the side only to read its info, then copies the seven lower and
// seven upper position limits.
Limits limits_of(unsigned side) {
  TessimorRobotModelInfo const info = test::info_of(RobotModel(test::kProduct, side, false));
  Limits limits;
  std::copy_n(info.lower_limits, 7, limits.lower.begin());
  std::copy_n(info.upper_limits, 7, limits.upper.begin());
  return limits;
}

TEST(FallbackIkSeeds, LeftArmSeedsBendJoint4ThenSpreadOverTheRanges) {
  Limits const l = limits_of(0);
  auto const seeds = vesko_ptp_fallback_ik_seeds(0, l.lower, l.upper);
  EXPECT_EQ(seeds[0], (Joints{0, 0, 0, std::numbers::pi / 2, 0, 0, 0}));
  EXPECT_EQ(seeds[1], Joints{});
  // Exact equality holds because the expected midpoint is computed with the same (lower + upper) /
  // 2 expression.
  for (int j = 0; j < 7; ++j) EXPECT_EQ(seeds[2][j], (l.lower[j] + l.upper[j]) / 2) << j;

  // Seeds 3 ... 7 place joint j at the van der Corput value of i = 1 ... 5 in base
  // 2, 3, 5, 7, 11, 13, 17.
  struct Case {
    int seed, joint;
    double h;
  };
  // Worked fractions: seed 4 is i = 2, giving 1/4 in base 2 and 2/3 in base 3. Seed 7 is i = 5:
  // binary 101 reversed after the point is 5/8, base-3 digits 12 give 2/3 + 1/9 = 7/9, base 5
  // gives 1/25 and base 17 gives 5/17.
  Case const cases[] = {
      {3, 0, 1.0 / 2},  {3, 1, 1.0 / 3},  {3, 2, 1.0 / 5},  {3, 3, 1.0 / 7},
      {3, 4, 1.0 / 11}, {3, 5, 1.0 / 13}, {3, 6, 1.0 / 17}, {4, 0, 1.0 / 4},
      {4, 1, 2.0 / 3},  {5, 0, 3.0 / 4},  {6, 0, 1.0 / 8},  {6, 1, 4.0 / 9},
      {7, 0, 5.0 / 8},  {7, 1, 7.0 / 9},  {7, 2, 1.0 / 25}, {7, 6, 5.0 / 17},
  };
  for (Case const& c : cases) {
    // A fraction h maps to lower + h·(upper − lower). DOUBLE_EQ absorbs rounding differences from
    // computing that product in another order.
    EXPECT_DOUBLE_EQ(seeds[c.seed][c.joint],
                     l.lower[c.joint] + c.h * (l.upper[c.joint] - l.lower[c.joint]))
        << "seed " << c.seed << " joint " << c.joint + 1;
  }
}

// The left arm puts seed 3, joint 2 at fraction 1/3, while here the expected fraction is 2/3, i.e.
// 1 − 1/3. The joint 2 bounds are written as literals instead of being read from r. Joint 1 keeps
// its unmirrored fraction 1/2.
TEST(FallbackIkSeeds, RightArmMirrorsJoint2) {
  Limits const r = limits_of(1);
  auto const seeds = vesko_ptp_fallback_ik_seeds(1, r.lower, r.upper);
  EXPECT_DOUBLE_EQ(seeds[3][1], -2.2678 + (2.0 / 3) * 2.6167);
  EXPECT_DOUBLE_EQ(seeds[3][0], r.lower[0] + 0.5 * (r.upper[0] - r.lower[0]));
}

// With every range at [0.5, 1.0] and joint 4 up to 1.2, the zero seed clamps to 0.5 per joint and
// π/2 ≈ 1.571 clamps to 1.2.
TEST(FallbackIkSeeds, ClampsFixedSeedsIntoNarrowRanges) {
  Joints lower{}, upper{};
  lower.fill(0.5);
  upper.fill(1.0);
  upper[3] = 1.2;  // below π/2
  auto const seeds = vesko_ptp_fallback_ik_seeds(0, lower, upper);
  EXPECT_EQ(seeds[0], (Joints{0.5, 0.5, 0.5, 1.2, 0.5, 0.5, 0.5}));
  EXPECT_EQ(seeds[1], lower);
}

// Side 2 combined with reversed limits still reports the side, so the side is checked first.
// Reversed, NaN and infinite limits are refused, while lower == upper (zero width) is accepted.
TEST(FallbackIkSeeds, RefusesBadSideBeforeBadLimits) {
  Limits const l = limits_of(0);
  // Returns the invalid_argument text, or "<accepted>" when the call returns normally.
  auto message = [](unsigned side, Joints const& lower, Joints const& upper) {
    try {
      vesko_ptp_fallback_ik_seeds(side, lower, upper);
    } catch (std::invalid_argument const& error) {
      return std::string(error.what());
    }
    return std::string("<accepted>");
  };
  Joints reversed = l.lower;
  // Makes joint 5's lower bound 0.1 above its upper bound.
  reversed[4] = l.upper[4] + 0.1;
  Joints with_nan = l.upper;
  with_nan[6] = std::numeric_limits<double>::quiet_NaN();
  Joints with_inf = l.lower;
  with_inf[0] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(message(2, reversed, l.upper), "endpoint IK seed side must be LEFT(0) or RIGHT(1)");
  EXPECT_EQ(message(0, reversed, l.upper), "endpoint IK seed limits are invalid");
  EXPECT_EQ(message(1, l.lower, with_nan), "endpoint IK seed limits are invalid");
  EXPECT_EQ(message(0, with_inf, l.upper), "endpoint IK seed limits are invalid");
  EXPECT_EQ(message(0, l.lower, l.lower), "<accepted>");
}

}  // namespace
}  // namespace tessimor
