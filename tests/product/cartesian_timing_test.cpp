// Timing of Cartesian joint paths: the minimum-jerk law, path sampling, the initial duration,
// knots, adaptive stretching and the refusals, with property checks over generated paths.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "product/cartesian_test_support.h"
#include "product/product_cartesian_timing.h"

namespace tessimor::cartesian {
namespace {

using test::invalid_argument_text;

// A double NaN, used to poison one velocity or acceleration limit at a time.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A path in which joint `joint` moves through `values`; the other joints stay at their own
// distinct values so that the ends are recognisable.
JointPath path_of(std::vector<float> const& values, std::size_t joint = 2) {
  JointPath path;
  for (float value : values) {
    JointPoint point;
    // Joints other than `joint` are set to 0.01·j, which gives each one its own value.
    for (std::size_t j = 0; j < point.size(); ++j) point[j] = 0.01F * static_cast<float>(j);
    point[joint] = value;
    path.push_back(point);
  }
  return path;
}

bool same_bits(JointPoint const& a, JointPoint const& b) {
  // memcmp compares bit patterns, so this is stricter than ==: 0.0 and −0.0 differ, and a NaN
  // matches only the same NaN.
  return std::memcmp(a.data(), b.data(), sizeof(JointPoint)) == 0;
}

// Every invariant of a timed path and the limits it must respect.
void expect_valid_timing(JointPath const& path, TimedCartesianJointPath const& timed,
                         double velocity_limit) {
  ASSERT_EQ(timed.points.size(), timed.times.size());
  ASSERT_GE(timed.points.size(), 2U);
  ASSERT_LE(timed.points.size(), kTimedPointCapacity);
  EXPECT_TRUE(same_bits(timed.points.front(), path.front()));
  EXPECT_TRUE(same_bits(timed.points.back(), path.back()));
  EXPECT_EQ(timed.times.front(), 0.0);
  EXPECT_LE(timed.times.back(), 60.0);
  for (std::size_t i = 1; i < timed.times.size(); ++i) {
    double const dt = timed.times[i] - timed.times[i - 1];
    // Every interval must last at least 4 ms, with 1e-9 s of slack for rounding in the accumulated
    // times.
    ASSERT_GE(dt, 0.004 - 1e-9) << "interval " << i;
    for (std::size_t j = 0; j < 14; ++j) {
      // The finite-difference speed of each of the 14 joints over each interval must stay within
      // the limit, with a 0.01 % margin.
      double const velocity = (timed.points[i][j] - timed.points[i - 1][j]) / dt;
      ASSERT_LE(std::abs(velocity), velocity_limit * 1.0001) << "interval " << i << " joint " << j;
    }
  }
}

TEST(CartesianTiming, MinimumJerkLawRestsAtBothEnds) {
  EXPECT_EQ(minimum_jerk(0.0), 0.0);
  EXPECT_EQ(minimum_jerk(1.0), 1.0);
  // Minimum jerk here is 10t³ − 15t⁴ + 6t⁵, which is exact at 0, 0.5 and 1. At t = 0.25 it gives
  // 0.15625 − 0.05859375 + 0.005859375 = 0.103515625, the value used in the next test.
  EXPECT_EQ(minimum_jerk(0.5), 0.5);
}

TEST(CartesianTiming, SamplingClampsToTheEndsAndFollowsTheLaw) {
  JointPath const path = path_of({0.0F, 0.5F, 2.0F});
  EXPECT_TRUE(same_bits(sample_cartesian_joint_path(path, -0.5), path.front()));
  EXPECT_TRUE(same_bits(sample_cartesian_joint_path(path, 2.0), path.back()));
  // s(0.5) = 0.5 maps to path index 0.5·(3 − 1) = 1, so the middle point comes back bit for bit.
  EXPECT_TRUE(same_bits(sample_cartesian_joint_path(path, 0.5), path[1]));
  // s(0.25) = 0.103515625: index 0.20703125, a fifth of the way from 0 to 0.5.
  EXPECT_FLOAT_EQ(sample_cartesian_joint_path(path, 0.25)[2], 0.103515625F);
  EXPECT_EQ(invalid_argument_text([&] { sample_cartesian_joint_path(path_of({1.0F}), 0.5); }),
            "Cartesian path requires at least two points");
}

TEST(CartesianTiming, PathWithoutTravelTakesATenthOfASecond) {
  JointPath const path = path_of({0.3F, 0.3F});
  TimedCartesianJointPath const timed = time_parameterize_cartesian_trajectory(path, 1.0, 1.0);
  // The two identical points become three timed points, with the middle one at half the 0.1 s
  // duration and every point bit-equal to the input.
  EXPECT_EQ(timed.times, (std::vector<double>{0.0, 0.05, 0.1}));
  for (JointPoint const& point : timed.points) EXPECT_TRUE(same_bits(point, path.front()));
}

TEST(CartesianTiming, InitialDurationIsTheLargerOfTheAccelerationAndVelocityBounds) {
  struct Case {
    double acceleration;
    double duration;
  };
  // One joint moving 1 rad at 1 rad/s: √(6·1/a) against 1.875·1/1.
  for (Case const c : {Case{1.0, std::sqrt(6.0)}, Case{6.0, 1.875}}) {
    JointPath const path = path_of({0.0F, 1.0F});
    TimedCartesianJointPath const timed =
        time_parameterize_cartesian_trajectory(path, 1.0, c.acceleration);
    // With a = 1 the acceleration bound √6 ≈ 2.449 s beats the velocity bound of 1.875 s. With a =
    // 6 it is √1 = 1 s, so the velocity bound of 1.875 s wins.
    EXPECT_DOUBLE_EQ(timed.times.back(), c.duration) << c.acceleration;
    expect_valid_timing(path, timed, 1.0);
  }
}

TEST(CartesianTiming, KnotsPlaceEachPathPointWhereTheLawReachesIt) {
  struct Case {
    std::vector<float> values;
    std::vector<double> knots;
  };
  std::vector<Case> const cases = {
      {{0.0F, 0.01F, 0.02F}, {0.0, 0.5, 1.0}},
      {{0.0F, 0.01F, 0.02F, 0.03F, 0.04F}, {0.0, 0.359436, 0.5, 0.640564, 1.0}},
  };
  // Each path point k is expected at the normalised time where minimum_jerk reaches k/(n − 1).
  // Three points put the middle one at 0.5. Five points put s = 0.25 and 0.75 at the symmetric
  // times 0.359436 and 0.640564.
  for (Case const& c : cases) {
    JointPath const path = path_of(c.values);
    TimedCartesianJointPath const timed = time_parameterize_cartesian_trajectory(path, 1.0, 1.0);
    double const duration = timed.times.back();
    for (std::size_t k = 0; k < c.knots.size(); ++k) {
      bool found = false;
      for (std::size_t i = 0; i < timed.times.size(); ++i) {
        // Times are compared as fractions of the total duration, so the check does not depend on
        // how long the path lasts.
        if (std::abs(timed.times[i] / duration - c.knots[k]) > 1e-6) continue;
        found = true;
        EXPECT_NEAR(timed.points[i][2], c.values[k], 1e-6) << "knot " << k;
      }
      EXPECT_TRUE(found) << "knot " << k << " of " << c.values.size();
    }
  }
}

TEST(CartesianTiming, RefusesBadLimitsBeforeLookingAtThePath) {
  std::string const message =
      "Cartesian trajectory velocity and acceleration must be finite and positive";
  // A one-point path would itself be refused, so getting the limit message proves the limits are
  // checked before the point count.
  JointPath const one_point = path_of({0.0F});
  for (auto [velocity, acceleration] :
       {std::pair{0.0, 1.0}, std::pair{1.0, -1.0}, std::pair{kNaN, 1.0}, std::pair{1.0, kNaN},
        std::pair{std::numeric_limits<double>::infinity(), 1.0}}) {
    // Bindings are captured by init-capture: clang before 16 cannot capture them directly.
    EXPECT_EQ(invalid_argument_text([&, velocity = velocity, acceleration = acceleration] {
                time_parameterize_cartesian_trajectory(one_point, velocity, acceleration);
              }),
              message)
        << velocity << " " << acceleration;
  }
  EXPECT_EQ(
      invalid_argument_text([&] { time_parameterize_cartesian_trajectory(one_point, 1.0, 1.0); }),
      "Cartesian path requires at least two points");
}

TEST(CartesianTiming, RefusesPathsBeyondTheDurationAndPointLimits) {
  std::string const too_long =
      "Cartesian trajectory cannot satisfy velocity and acceleration limits within 60 seconds";
  // 40 rad at 1 rad/s needs 75 s from the start.
  EXPECT_EQ(invalid_argument_text([] {
              // At most 1 rad/s, the law needs 1.875·40 = 75 s, which is over the 60 s cap.
              time_parameterize_cartesian_trajectory(path_of({0.0F, 40.0F}), 1.0, 10.0);
            }),
            too_long);

  // 20000 knots of at least 4 ms each, most of them in the law's fast middle, exceed 60 s.
  std::vector<float> many(20000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 1e-6F * static_cast<float>(i);
  EXPECT_EQ(invalid_argument_text(
                [&] { time_parameterize_cartesian_trajectory(path_of(many), 1.0, 1.0); }),
            too_long);

  // 30000 points in 0.1 s: no interval wants a split, but one leaf per knot overflows.
  std::vector<float> capacity(30000, 0.0F);
  // Unlike the cases above, this one fails on the point capacity, not on the 60 s cap.
  EXPECT_EQ(invalid_argument_text(
                [&] { time_parameterize_cartesian_trajectory(path_of(capacity), 1.0, 1.0); }),
            "Cartesian automatic timing requires more than the native point capacity");
}

TEST(CartesianTiming, DensePathsAreStretchedUntilEveryIntervalLastsFourMilliseconds) {
  std::vector<float> dense(2000);
  for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = 1e-6F * static_cast<float>(i);
  JointPath const path = path_of(dense);
  TimedCartesianJointPath const timed = time_parameterize_cartesian_trajectory(path, 1.0, 1.0);
  // The whole path moves only 0.002 rad, yet its 1999 intervals of at least 4 ms each force the
  // duration past 7.996 s.
  EXPECT_GT(timed.times.back(), 0.004 * 1999);
  expect_valid_timing(path, timed, 1.0);
}

TEST(CartesianTiming, GeneratedPathsKeepEveryInvariant) {
  // Smooth joint curves of random amplitude, frequency and length, as IK along a pose path gives.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> amplitude(-0.8, 0.8), frequency(0.2, 2.0);
  std::uniform_int_distribution<int> length(2, 600);
  for (int trial = 0; trial < 20; ++trial) {
    JointPath path(static_cast<std::size_t>(length(random)));
    for (std::size_t j = 0; j < 7; ++j) {
      double const a = amplitude(random), f = frequency(random);
      for (std::size_t i = 0; i < path.size(); ++i) {
        double const x = static_cast<double>(i) / static_cast<double>(path.size() - 1);
        // The trial's parity picks whether joints 0–6 or 7–13 move; the other seven stay at zero.
        path[i][7 * (trial % 2) + j] = static_cast<float>(a * std::sin(3.0 * f * x));
      }
    }
    // Every third trial uses the slow 0.5 rad/s limit. Acceleration is set to 6·v², giving 1.5 and
    // 54.
    double const velocity = trial % 3 == 0 ? 0.5 : 3.0;
    double const acceleration = 6.0 * velocity * velocity;
    TimedCartesianJointPath const timed =
        time_parameterize_cartesian_trajectory(path, velocity, acceleration);
    expect_valid_timing(path, timed, velocity);
  }
}

}  // namespace
}  // namespace tessimor::cartesian
