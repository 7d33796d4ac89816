// Roots on the unit interval, segment extrema and the segment polynomials, without a runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime_trajectory_segments.h"

namespace tessimor {
namespace {

// Runs validate_segment_extrema on one segment of duration_s seconds and returns the
// invalid_argument message, or "<accepted>" when it passes; any other exception type escapes and
// fails the test. dynamics selects whether velocity and acceleration limits are checked as well as
// positions.
std::string refusal(const std::vector<SegmentCoefficients>& coefficients,
                    const std::vector<NativeTrajectoryJoint>& joints,
                    const std::vector<std::int8_t>& directions, bool dynamics,
                    double duration_s = 1.0) {
  try {
    validate_segment_extrema(duration_s, coefficients, joints, directions, 0, dynamics);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "<accepted>";
}

// A joint with position limits [lower, upper], 2 rad/s and 10 rad/s^2; its PV velocity limit keeps
// the type's default.
NativeTrajectoryJoint joint(const std::string& name, float lower = -1.0F, float upper = 1.0F) {
  NativeTrajectoryJoint joint;
  joint.name = name;
  joint.lower = lower;
  joint.upper = upper;
  joint.max_velocity = 2.0F;
  joint.max_acceleration = 10.0F;
  return joint;
}

// Polynomials are written from the constant term up, so {0.25, -1, 1} is s^2 - s + 0.25 = (s -
// 0.5)^2. Roots are compared by index, so they must come back in ascending order. A root only
// slightly outside [0, 1] is clamped onto the end, while one further out is dropped.
TEST(TrajectorySegments, RootsOnTheUnitInterval) {
  struct Case {
    const char* name;
    std::vector<double> polynomial;
    std::vector<double> roots;
  };
  // 5e-11 above one is inside the clamping tolerance; the next case's 2e-10 is not.
  const double above_one = 1.0 + 0.5e-10;
  const std::vector<Case> cases{
      {"double root found once", {0.25, -1.0, 1.0}, {0.5}},
      {"root just above one is clamped", {-above_one, 1.0}, {1.0}},
      {"root further above one is dropped", {-(1.0 + 2e-10), 1.0}, {}},
      {"negligible cubic term is trimmed", {0.1875, -1.0, 1.0, 1e-11}, {0.25, 0.75}},
      {"constant has none", {0.3}, {}},
      // (s - 0.1)(s - 0.4)(s - 0.9)
      {"cubic", {-0.036, 0.49, -1.4, 1.0}, {0.1, 0.4, 0.9}},
      // s (s - 1) (s - 0.3): roots on both ends of the interval.
      {"roots on the ends", {0.0, 0.3, -1.3, 1.0}, {0.0, 0.3, 1.0}},
      {"no real root", {1.0, 0.0, 1.0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> roots = roots_on_unit_interval(c.polynomial);
    ASSERT_EQ(roots.size(), c.roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) EXPECT_NEAR(roots[i], c.roots[i], 1e-9);
  }
}

TEST(TrajectorySegments, AppendUniqueClampsAndSkipsNearDuplicates) {
  std::vector<double> roots;
  // A value a hair outside [0, 1] is clamped: 1 + 5e-11 is stored as exactly 1.0.
  append_unique(roots, 1.00000000005);
  EXPECT_EQ(roots, (std::vector<double>{1.0}));
  // Neither 1 + 1e-7 nor -2e-10 is added.
  append_unique(roots, 1.0000001);
  append_unique(roots, -2e-10);
  EXPECT_EQ(roots, (std::vector<double>{1.0}));
  append_unique(roots, 0.5);
  // 0.5 + 5e-9 counts as a near duplicate of 0.5. Entries keep their insertion order and are never
  // sorted, hence {1.0, 0.5, 0.0}.
  append_unique(roots, 0.5 + 5e-9);
  append_unique(roots, -0.5e-10);
  EXPECT_EQ(roots, (std::vector<double>{1.0, 0.5, 0.0}));
  // derivative also works from the constant term up. For a constant it returns one zero rather
  // than an empty vector, and 1 + 2s + 3s^2 gives 2 + 6s.
  EXPECT_EQ(derivative({4.0}), (std::vector<double>{0.0}));
  EXPECT_EQ(derivative({1.0, 2.0, 3.0}), (std::vector<double>{2.0, 6.0}));
}

TEST(TrajectorySegments, QuinticMeetsBothEndStates) {
  // From p=0.2, v=0.5, a=-1 to p=1, v=-0.3, a=2 in 0.8 s.
  const double t = 0.8;
  // Coefficients are in normalized time s = time / t, so slope is divided by t and curvature by
  // t^2 to get rad/s and rad/s^2. The first three arguments fix the start at 0.2, 0.4 and -0.32.
  // The last three are what those leave unmet at s = 1: position 1 - 0.28 = 0.72, slope -0.24 -
  // (-0.24) = 0, and curvature 1.28 + 0.64 = 1.92.
  const double c1 = 0.5 * t;
  const double c2 = -1.0 * t * t / 2.0;
  const SegmentCoefficients c = quintic_coefficients(
      0.2, c1, c2, 1.0 - (0.2 + c1 + c2), -0.3 * t - (c1 + 2.0 * c2), 2.0 * t * t - 2.0 * c2);
  EXPECT_NEAR(segment_position(c, 0.0), 0.2, 1e-12);
  EXPECT_NEAR(segment_slope(c, 0.0) / t, 0.5, 1e-12);
  EXPECT_NEAR(segment_curvature(c, 0.0) / (t * t), -1.0, 1e-12);
  EXPECT_NEAR(segment_position(c, 1.0), 1.0, 1e-12);
  EXPECT_NEAR(segment_slope(c, 1.0) / t, -0.3, 1e-12);
  EXPECT_NEAR(segment_curvature(c, 1.0) / (t * t), 2.0, 1e-12);
}

TEST(TrajectorySegments, PositionExtremaBetweenTheKnots) {
  struct Case {
    const char* name;
    SegmentCoefficients coefficients;
    std::int8_t direction;
    std::string expected;
  };
  const std::vector<Case> cases{
      // 2s - 2s^2 peaks at 0.5 between two knots at 0.
      {"bulge above the upper limit",
       {0.0, 2.0, -2.0, 0, 0, 0},
       0,
       "trajectory segment 1 exceeds product position limits: j1 position=0.5 rad, "
       "allowed=[-1, 0.4] rad inside the segment"},
      {"exactly 1e-6 above the limit", {0.4 + 1e-6, 0, 0, 0, 0, 0}, 0, "<accepted>"},
      {"2e-6 above the limit",
       {0.4 + 2e-6, 0, 0, 0, 0, 0},
       0,
       "trajectory segment 1 exceeds product position limits: j1 position=0.400002 rad, "
       "allowed=[-1, 0.4] rad inside the segment"},
      {"recovery from below", {-1.1, 0.3, 0, 0, 0, 0}, 1, "<accepted>"},
      {"out of limits without a recorded start",
       {-1.1, 0.3, 0, 0, 0, 0},
       0,
       "trajectory segment 1 exceeds product position limits: j1 position=-1.1 rad, "
       "allowed=[-1, 0.4] rad inside the segment"},
      {"falling further below",
       {-1.1, -0.1, 0, 0, 0, 0},
       1,
       "trajectory segment 1 expands out-of-limit recovery: j1 position=-1.2 rad, "
       "allowed=[-1.1, 0.4] rad inside the segment"},
  };
  for (const Case& c : cases) {
    // The joint is limited to [-1, 0.4]. Direction 1 marks a start below the lower limit that may
    // climb back, and direction 0 allows no such start. A value 1e-6 rad above the limit passes,
    // but 2e-6 does not.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal({c.coefficients}, {joint("j1", -1.0F, 0.4F)}, {c.direction}, false),
              c.expected);
  }
}

// A joint named "" is reported as "unknown product joint". While pv_velocity_limit is non-zero it
// is checked in place of max_velocity; at 0 the product limit of 1 rad/s applies. Velocity is
// checked before acceleration, so max_velocity is raised back to 2 to reach the acceleration
// refusal.
TEST(TrajectorySegments, DynamicLimitsAreCheckedOnlyWhenAsked) {
  NativeTrajectoryJoint limited = joint("");
  limited.pv_velocity_limit = 0.5F;
  // 0.3 rad in 0.5 s as a rest-to-rest quintic: peak velocity 1.875 x 0.6 = 1.125 rad/s at s=0.5,
  // peak acceleration 5.7735 x 0.3 / 0.25 = 6.93 rad/s^2.
  const SegmentCoefficients move = quintic_coefficients(0.0, 0.0, 0.0, 0.3, 0.0, 0.0);
  // The same segment passes when dynamics is false, since only positions are checked then.
  EXPECT_EQ(refusal({move}, {limited}, {0}, false, 0.5), "<accepted>");
  EXPECT_EQ(refusal({move}, {limited}, {0}, true, 0.5),
            "trajectory segment 1: unknown product joint velocity=1.125 rad/s exceeds PV "
            "limit=0.5 rad/s inside the segment");
  limited.pv_velocity_limit = 0.0F;
  limited.max_velocity = 1.0F;
  EXPECT_EQ(refusal({move}, {limited}, {0}, true, 0.5),
            "trajectory segment 1: unknown product joint velocity=1.125 rad/s exceeds product "
            "limit=1 rad/s inside the segment");
  limited.max_velocity = 2.0F;
  limited.max_acceleration = 5.0F;
  EXPECT_EQ(refusal({move}, {limited}, {0}, true, 0.5),
            "trajectory segment 1: unknown product joint acceleration=6.9282 rad/s^2 exceeds "
            "product limit=5 rad/s^2 inside the segment");
  // Each joint is checked fully before the next: the second joint's position fails although the
  // first is fine, and a refusal names the segment's number.
  EXPECT_EQ(refusal({move, {2.0, 0, 0, 0, 0, 0}}, {joint("a"), joint("b")}, {0, 0}, false),
            "trajectory segment 1 exceeds product position limits: b position=2 rad, "
            "allowed=[-1, 1] rad inside the segment");
}

}  // namespace
}  // namespace tessimor
