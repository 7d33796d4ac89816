// Inverse kinematics: validation, convergence tests of both error measures, attempt selection,
// deadlines and candidate lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/model_test_support.h"
#include "model/robot_model.h"

namespace tessimor {
namespace {

using test::fk;
using test::info_of;
using test::Joints;
using test::kProduct;
using test::squared_distance;
using Clock = std::chrono::steady_clock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Zero-initialised apart from struct_size; zero fields mean the defaults, as
// ZeroOrNonPositiveOptionsTakeTheirDefaults checks.
TessimorIkOptions default_options() {
  TessimorIkOptions options{};
  options.struct_size = sizeof(options);
  return options;
}

// Fills every byte with 0xAB so a field the call leaves unwritten stays visible, and so an
// untouched result can be told apart after a refused call.
TessimorIkResult empty_result() {
  TessimorIkResult result;
  std::memset(&result, 0xAB, sizeof(result));
  result.struct_size = sizeof(result);
  return result;
}

Joints joints_of(TessimorIkResult const& result) {
  Joints q;
  std::copy_n(result.q, 7, q.begin());
  return q;
}

// Compares bytes, including the unused q entries past the seventh.
bool same_result(TessimorIkResult const& a, TessimorIkResult const& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Pose error as position and rotation-angle distance.
double position_gap(TessimorRobotPose const& a, TessimorRobotPose const& b) {
  return std::hypot(a.position[0] - b.position[0], a.position[1] - b.position[1],
                    a.position[2] - b.position[2]);
}
// The elementwise product sum of two 3×3 matrices equals trace(Raᵀ·Rb), and the angle is
// acos((trace − 1) / 2). Identical rotations give trace 3 and angle 0. The clamp stops rounding
// just past ±1 from turning into NaN.
double rotation_gap(TessimorRobotPose const& a, TessimorRobotPose const& b) {
  double trace = 0;  // trace of Raᵀ·Rb
  for (int i = 0; i < 9; ++i) trace += a.rotation[i] * b.rotation[i];
  return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0));
}

void expect_within_limits(RobotModel const& model, Joints const& q) {
  TessimorRobotModelInfo const info = info_of(model);
  for (int j = 0; j < 7; ++j) {
    EXPECT_GE(q[j], info.lower_limits[j]) << "joint " << j + 1;
    EXPECT_LE(q[j], info.upper_limits[j]) << "joint " << j + 1;
  }
}

// Rotates a pose's orientation about its own x axis, keeping the origin.
TessimorRobotPose rotated_about_own_x(TessimorRobotPose pose, double angle) {
  // Taking rotation[3r + c] as row r, column c, this mixes columns 1 and 2 of each row, which is
  // right-multiplication by a rotation about x.
  double const c = std::cos(angle), s = std::sin(angle);
  for (int r = 0; r < 3; ++r) {
    double const y = pose.rotation[3 * r + 1], z = pose.rotation[3 * r + 2];
    pose.rotation[3 * r + 1] = c * y + s * z;
    pose.rotation[3 * r + 2] = -s * y + c * z;
  }
  return pose;
}

// Identity orientation at (3, −2, 4), about 5.39 m from the origin; the tests expect IK never to
// converge on it.
TessimorRobotPose unreachable_pose() {
  TessimorRobotPose pose = test::empty_pose();
  pose.position[0] = 3.0;
  pose.position[1] = -2.0;
  pose.position[2] = 4.0;
  pose.rotation[0] = pose.rotation[4] = pose.rotation[8] = 1.0;
  return pose;
}

constexpr Joints kGuess = {0.2, 0.4, -0.3, 1.0, 0.3, 0.2, -0.4};
constexpr Joints kFar = {-1.2, 1.5, 1.0, 0.4, -1.0, -0.5, 0.9};

class RobotModelIk : public testing::Test {
 protected:
  RobotModel const model_{kProduct, 0, false};
};

// Each case carries several defects, and the expected message shows which check wins. Checks run
// in this order: target, result, options size, counts, option finiteness, target rotation and
// position, initial_q. For example, "result size" also has a scaled rotation but reports the
// result. All four entry points must throw the same text and leave the result bytes unchanged.
TEST_F(RobotModelIk, RefusesBadArgumentsInOrderAndLeavesTheResultAlone) {
  TessimorRobotPose const good = fk(model_, kGuess);
  TessimorRobotPose wrong_size = good;
  wrong_size.struct_size = 231;
  TessimorRobotPose scaled = good;
  // Scaling by 1.001 breaks orthonormality. Negating the first column below gives determinant −1,
  // a reflection.
  for (double& v : scaled.rotation) v *= 1.001;
  TessimorRobotPose reflected = good;
  for (int r = 0; r < 3; ++r) reflected.rotation[3 * r] = -reflected.rotation[3 * r];
  TessimorRobotPose nan_position = good;
  nan_position.position[1] = kNaN;
  TessimorRobotPose inf_rotation = good;
  inf_rotation.rotation[4] = kInf;
  TessimorRobotPose garbage_transform = good;
  for (double& v : garbage_transform.transform) v = kNaN;

  auto options_with = [](std::function<void(TessimorIkOptions&)> change) {
    TessimorIkOptions options = default_options();
    change(options);
    return options;
  };
  TessimorIkOptions const size40 = options_with([](auto& o) { o.struct_size = 40; });
  TessimorIkOptions const restarts = options_with([](auto& o) { o.max_restarts = 1001; });
  // 1001 restarts and 1000001 iterations are each just past the accepted maximum.
  TessimorIkOptions const iterations = options_with([](auto& o) { o.max_iterations = 1000001; });
  TessimorIkOptions const gain_inf = options_with([](auto& o) { o.step_gain = kInf; });
  TessimorIkOptions const damping_inf = options_with([](auto& o) { o.damping = kInf; });
  TessimorIkOptions const tolerance_inf = options_with([](auto& o) { o.tolerance = kInf; });

  double const nan_q[7] = {0, 0, kNaN, 0, 0, 0, 0};
  Joints const q = kGuess;
  TessimorIkResult bad_result = empty_result();
  // Gives the result a wrong size stamp; cases marked bad_result use it.
  bad_result.struct_size = 153;

  struct Case {
    char const* what;
    TessimorRobotPose const* target;
    double const* initial_q;
    unsigned count;
    TessimorIkOptions const* options;
    bool bad_result;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"null target", nullptr, nullptr, 0, &size40, true, "IK target pose is null or too small"},
      {"target size", &wrong_size, q.data(), 7, nullptr, false,
       "IK target pose is null or too small"},
      {"result size", &scaled, q.data(), 7, &size40, true, "IK result is null or too small"},
      {"options size", &scaled, nullptr, 7, &size40, false, "IK options struct is too small"},
      {"restarts", &good, q.data(), 7, &restarts, false,
       "IK iteration or retry count is unreasonably large"},
      {"iterations", &scaled, q.data(), 7, &iterations, false,
       "IK iteration or retry count is unreasonably large"},
      {"step gain", &scaled, q.data(), 7, &gain_inf, false, "IK options must be finite"},
      {"damping", &good, q.data(), 7, &damping_inf, false, "IK options must be finite"},
      {"tolerance", &good, q.data(), 7, &tolerance_inf, false, "IK options must be finite"},
      {"scaled rotation", &scaled, nullptr, 7, nullptr, false,
       "IK target must contain a finite proper rotation"},
      {"reflection", &reflected, q.data(), 7, nullptr, false,
       "IK target must contain a finite proper rotation"},
      {"nan position", &nan_position, q.data(), 7, nullptr, false,
       "IK target must contain a finite proper rotation"},
      {"inf rotation", &inf_rotation, q.data(), 7, nullptr, false,
       "IK target must contain a finite proper rotation"},
      {"null q", &good, nullptr, 7, nullptr, false, "initial_q is null"},
      {"q count", &good, q.data(), 6, nullptr, false, "initial_q has incorrect element count"},
      {"nan q", &garbage_transform, nan_q, 7, nullptr, false,
       "initial_q contains non-finite values"},
  };
  using Variant = std::function<void(Case const&, TessimorIkResult*)>;
  // A deadline an hour away, so the deadline variants validate without timing out.
  Clock::time_point const later = Clock::now() + std::chrono::hours(1);
  std::vector<std::pair<char const*, Variant>> const variants = {
      {"ik", [&](Case const& c,
                 TessimorIkResult* r) { model_.ik(c.target, c.initial_q, c.count, c.options, r); }},
      {"ik_from_seed",
       [&](Case const& c, TessimorIkResult* r) {
         model_.ik_from_seed(c.target, c.initial_q, c.count, c.options, r);
       }},
      {"ik_nearest_until",
       [&](Case const& c, TessimorIkResult* r) {
         model_.ik_nearest_until(c.target, c.initial_q, c.count, c.options, later, r);
       }},
      {"ik_endpoint_candidates_until",
       [&](Case const& c, TessimorIkResult* r) {
         model_.ik_endpoint_candidates_until(c.target, c.initial_q, c.count, c.options, later, r);
       }},
  };
  for (auto const& [name, variant] : variants) {
    for (Case const& c : cases) {
      // A copy taken before the call lets the test check that a refused call wrote nothing.
      TessimorIkResult result = c.bad_result ? bad_result : empty_result();
      TessimorIkResult const before = result;
      std::string message = "<no error>";
      try {
        variant(c, &result);
      } catch (std::invalid_argument const& error) {
        message = error.what();
      }
      EXPECT_EQ(message, c.message) << name << ": " << c.what;
      EXPECT_TRUE(same_result(result, before)) << name << ": " << c.what;
    }
    // All other arguments are valid, so only the null result can cause the refusal.
    Case const null_result = {"null result", &good, q.data(), 7, nullptr, false, ""};
    try {
      variant(null_result, nullptr);
      ADD_FAILURE() << name << " accepted a null result";
    } catch (std::invalid_argument const& error) {
      EXPECT_STREQ(error.what(), "IK result is null or too small") << name;
    }
  }
  // The target's transform is never read.
  TessimorIkResult result = empty_result();
  // The target's rotation and position are valid while every transform entry is NaN, yet IK
  // converges.
  EXPECT_NO_THROW(model_.ik(&garbage_transform, q.data(), 7, nullptr, &result));
  EXPECT_EQ(result.converged, 1u);
}

// A target equal to the guess's own pose converges with zero iterations. The guess is returned bit
// for bit, and q[7..15] are zeroed.
TEST_F(RobotModelIk, TargetAtTheGuessConvergesWithoutAnyStep) {
  TessimorRobotPose const target = fk(model_, kGuess);
  auto check = [&](char const* name, TessimorIkResult const& result) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result.struct_size, 152u);
    EXPECT_EQ(result.converged, 1u);
    EXPECT_EQ(result.iterations, 0u);
    EXPECT_EQ(result.joint_count, 7u);
    EXPECT_LT(result.residual, 1e-4);
    EXPECT_EQ(joints_of(result), kGuess);
    for (int i = 7; i < 16; ++i) EXPECT_EQ(result.q[i], 0.0);
  };
  TessimorIkResult result = empty_result();
  model_.ik(&target, kGuess.data(), 7, nullptr, &result);
  check("ik", result);
  result = empty_result();
  model_.ik_nearest_until(&target, kGuess.data(), 7, nullptr, Clock::now() + std::chrono::hours(1),
                          &result);
  check("ik_nearest_until", result);
  result = empty_result();
  model_.ik_from_seed(&target, kGuess.data(), 7, nullptr, &result);
  check("ik_from_seed", result);
}

TEST_F(RobotModelIk, SeedToleranceIsHalfAMillimetreAndTwoDegreesInclusive) {
  TessimorRobotPose const at_seed = fk(model_, kGuess);
  TessimorIkOptions options = default_options();
  // With tolerance set to 1e-9, the at-once cases show that ik_from_seed accepts the seed by its
  // own fixed thresholds.
  options.tolerance = 1e-9;  // plays no part in the seed measure
  struct Case {
    char const* what;
    TessimorRobotPose target;
    bool converged_at_once;
  };
  auto shifted = [&](double dx) {
    TessimorRobotPose pose = at_seed;
    pose.position[0] += dx;
    return pose;
  };
  // 0.4 mm is under 0.5 mm, and 0.03 rad ≈ 1.72° is under 2°. 0.6 mm and 0.04 rad ≈ 2.29° fall
  // outside, so those cases must take steps yet still converge.
  Case const cases[] = {
      {"0.4 mm", shifted(0.0004), true},
      {"0.03 rad", rotated_about_own_x(at_seed, 0.03), true},
      {"0.6 mm", shifted(0.0006), false},
      {"0.04 rad", rotated_about_own_x(at_seed, 0.04), false},
  };
  for (Case const& c : cases) {
    TessimorIkResult result = empty_result();
    model_.ik_from_seed(&c.target, kGuess.data(), 7, &options, &result);
    EXPECT_EQ(result.converged == 1 && result.iterations == 0, c.converged_at_once) << c.what;
    if (!c.converged_at_once) {
      EXPECT_EQ(result.converged, 1u) << c.what;
      EXPECT_GT(result.iterations, 0u) << c.what;
    }
  }
}

TEST_F(RobotModelIk, SolvesReachableTargetsOfBothArmsWithinTheLimits) {
  std::mt19937_64 random(7);
  for (unsigned side : {0u, 1u}) {
    // Solves from all-zero joints for random in-limit solutions on both arms, checking 1e-4 in
    // position and rotation angle.
    RobotModel const model(kProduct, side, true);
    for (int i = 0; i < 4; ++i) {
      Joints const solution = test::random_joints(model, random, 0.1);
      TessimorRobotPose const target = fk(model, solution);
      Joints const zero{};
      TessimorIkResult result = empty_result();
      model.ik(&target, zero.data(), 7, nullptr, &result);
      ASSERT_EQ(result.converged, 1u) << "side " << side << " sample " << i;
      TessimorRobotPose const reached = fk(model, joints_of(result));
      EXPECT_LT(position_gap(reached, target), 1e-4);
      EXPECT_LT(rotation_gap(reached, target), 1e-4);
      expect_within_limits(model, joints_of(result));
    }
  }
}

// Raises the target 2 mm per step for 25 steps. Each answer becomes the next seed and must stay
// within 0.05 rad of it. Its position error may not exceed the 0.5 mm seed threshold, plus
// rounding slack.
TEST_F(RobotModelIk, FollowsAPathSampleBySampleFromTheSeed) {
  Joints seed = kGuess;
  TessimorRobotPose target = fk(model_, kGuess);
  for (int step = 0; step < 25; ++step) {
    target.position[2] += 0.002;
    TessimorIkResult result = empty_result();
    model_.ik_from_seed(&target, seed.data(), 7, nullptr, &result);
    ASSERT_EQ(result.converged, 1u) << "step " << step;
    Joints const next = joints_of(result);
    EXPECT_LT(squared_distance(next, seed), 0.05 * 0.05) << "step " << step;
    TessimorRobotPose const reached = fk(model_, next);
    EXPECT_LE(position_gap(reached, target), 0.0005 + 1e-12);
    seed = next;
  }
}

// With no convergence, the reported iteration count is 1000, the default max_iterations, and the
// kept joints must lie within the limits.
TEST_F(RobotModelIk, UnreachableTargetKeepsTheLowestErrorAndReportsTheIterationLimit) {
  TessimorRobotPose const target = unreachable_pose();
  TessimorIkOptions options = default_options();
  options.random_seed = 99;
  TessimorIkResult all = empty_result();
  model_.ik(&target, kGuess.data(), 7, &options, &all);
  EXPECT_EQ(all.converged, 0u);
  EXPECT_EQ(all.iterations, 1000u);
  EXPECT_TRUE(std::isfinite(all.residual));
  expect_within_limits(model_, joints_of(all));

  // Fewer restarts draw a prefix of the same starts, so their best error cannot be lower.
  for (uint32_t restarts : {1u, 3u}) {
    options.max_restarts = restarts;
    TessimorIkResult fewer = empty_result();
    model_.ik(&target, kGuess.data(), 7, &options, &fewer);
    EXPECT_EQ(fewer.converged, 0u);
    EXPECT_GE(fewer.residual, all.residual) << restarts;
  }
}

// Null options, all-zero fields, negative values and NaN must each give results byte-identical to
// the explicit defaults: 1000 iterations, 8 restarts, tolerance 1e-4, gain 0.5, damping 1e-6.
TEST_F(RobotModelIk, ZeroOrNonPositiveOptionsTakeTheirDefaults) {
  TessimorRobotPose const unreachable = unreachable_pose();
  TessimorRobotPose const reachable = fk(model_, kFar);
  auto solve = [&](TessimorRobotPose const& target, TessimorIkOptions const* options) {
    TessimorIkResult result = empty_result();
    model_.ik(&target, kGuess.data(), 7, options, &result);
    return result;
  };
  TessimorIkOptions explicit_defaults = default_options();
  explicit_defaults.max_iterations = 1000;
  explicit_defaults.max_restarts = 8;
  explicit_defaults.tolerance = 1e-4;
  explicit_defaults.step_gain = 0.5;
  explicit_defaults.damping = 1e-6;

  struct Case {
    char const* what;
    std::function<void(TessimorIkOptions&)> change;
  };
  std::vector<Case> const cases = {
      {"all zero", [](TessimorIkOptions&) {}},
      {"negative",
       [](TessimorIkOptions& o) {
         o.tolerance = -1;
         o.step_gain = -0.5;
         o.damping = -1e-6;
       }},
      {"nan", [](TessimorIkOptions& o) { o.tolerance = o.step_gain = o.damping = kNaN; }},
  };
  // The unreachable target runs every restart; the reachable one exercises convergence.
  for (TessimorRobotPose const* target : {&unreachable, &reachable}) {
    TessimorIkResult const expected = solve(*target, &explicit_defaults);
    EXPECT_TRUE(same_result(solve(*target, nullptr), expected));
    for (Case const& c : cases) {
      TessimorIkOptions options = default_options();
      c.change(options);
      EXPECT_TRUE(same_result(solve(*target, &options), expected)) << c.what;
    }
  }
}

TEST_F(RobotModelIk, RandomRestartsAreReproduciblePerSeedAndSeedZeroIsKept) {
  TessimorRobotPose const target = unreachable_pose();
  auto solve = [&](uint64_t seed) {
    TessimorIkOptions options = default_options();
    options.random_seed = seed;
    options.max_restarts = 3;
    TessimorIkResult result = empty_result();
    model_.ik(&target, kGuess.data(), 7, &options, &result);
    return result;
  };
  TessimorIkResult const zero = solve(0);
  EXPECT_TRUE(same_result(solve(0), zero));
  EXPECT_TRUE(same_result(solve(12345), solve(12345)));

  // A null options pointer is seed 0 with 8 restarts.
  TessimorIkOptions eight = default_options();
  TessimorIkResult from_null = empty_result(), from_zero = empty_result();
  model_.ik(&target, kGuess.data(), 7, nullptr, &from_null);
  model_.ik(&target, kGuess.data(), 7, &eight, &from_zero);
  EXPECT_TRUE(same_result(from_null, from_zero));

  // Another seed draws other starts: some of the best attempts differ.
  bool any_differs = false;
  // Short-circuits, so solving stops at the first seed that differs from seed 0.
  for (uint64_t seed : {1u, 2u, 3u}) any_differs = any_differs || !same_result(solve(seed), zero);
  EXPECT_TRUE(any_differs);
}

TEST_F(RobotModelIk, AGuessOutsideTheLimitsIsBroughtInsideByTheFirstAcceptedStep) {
  // Targets the pose of an in-limit configuration. The result must have taken at least one step
  // and ended inside the limits.
  Joints const outside = {3.0, 0.4, -0.3, 1.0, 0.3, 0.2, -0.4};  // joint 1 above 2.745
  Joints const inside = {2.6, 0.4, -0.3, 1.0, 0.3, 0.2, -0.4};
  TessimorRobotPose const target = fk(model_, inside);
  TessimorIkResult result = empty_result();
  model_.ik_from_seed(&target, outside.data(), 7, nullptr, &result);
  EXPECT_GT(result.iterations, 0u);
  expect_within_limits(model_, joints_of(result));
}

// ik_nearest_until throws a runtime_error when the deadline is past but still fills the result: no
// iterations, infinite residual, the guess as q and a zeroed tail. ik_endpoint_candidates_until
// returns an empty list and fills the result the same way, without a try block.
TEST_F(RobotModelIk, PastDeadlineStopsBeforeTheFirstEvaluation) {
  TessimorRobotPose const target = fk(model_, kFar);
  Clock::time_point const past = Clock::now() - std::chrono::seconds(1);
  auto check = [&](TessimorIkResult const& result) {
    EXPECT_EQ(result.struct_size, 152u);
    EXPECT_EQ(result.converged, 0u);
    EXPECT_EQ(result.iterations, 0u);
    EXPECT_EQ(result.joint_count, 7u);
    EXPECT_EQ(result.residual, kInf);
    EXPECT_EQ(joints_of(result), kGuess);
    for (int i = 7; i < 16; ++i) EXPECT_EQ(result.q[i], 0.0);
  };

  TessimorIkResult result = empty_result();
  try {
    model_.ik_nearest_until(&target, kGuess.data(), 7, nullptr, past, &result);
    ADD_FAILURE() << "no time-budget error";
  } catch (std::runtime_error const& error) {
    EXPECT_STREQ(error.what(), "IK time budget exceeded without a converged solution");
  }
  check(result);

  result = empty_result();
  std::vector<Joints> const candidates =
      model_.ik_endpoint_candidates_until(&target, kGuess.data(), 7, nullptr, past, &result);
  EXPECT_TRUE(candidates.empty());
  check(result);
}

// The candidate search runs every attempt the nearest search may run, so the nearest solution is
// always listed; it is the first one unless the initial guess converged on its own.
TEST_F(RobotModelIk, CandidatesAreDistinctSortedAndIncludeTheNearestSolution) {
  for (unsigned side : {0u, 1u}) {
    SCOPED_TRACE(side);
    RobotModel const model(kProduct, side, true);
    Joints guess = kGuess, far = kFar;
    // Negating joint 2 of both configurations keeps them meaningful for the mirrored range.
    if (side == 1) {  // the right arm's joint 2 range is mirrored
      guess[1] = -guess[1];
      far[1] = -far[1];
    }
    TessimorRobotPose const target = fk(model, far);
    Clock::time_point const later = Clock::now() + std::chrono::hours(1);
    TessimorIkResult nearest = empty_result(), listed = empty_result();
    model.ik_nearest_until(&target, guess.data(), 7, nullptr, later, &nearest);
    std::vector<Joints> const candidates =
        model.ik_endpoint_candidates_until(&target, guess.data(), 7, nullptr, later, &listed);

    // Candidates must be non-empty, led by the reported result, and include the nearest search's
    // answer. Each candidate must reach the target within 1e-4 and stay in the limits. The list is
    // sorted by squared distance to the guess, and pairs must differ by more than 1e-10 squared.
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(nearest.converged, 1u);
    EXPECT_EQ(listed.converged, 1u);
    EXPECT_EQ(joints_of(listed), candidates.front());
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), joints_of(nearest)),
              candidates.end());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      TessimorRobotPose const reached = fk(model, candidates[i]);
      EXPECT_LT(position_gap(reached, target), 1e-4);
      expect_within_limits(model, candidates[i]);
      if (i > 0) {
        EXPECT_LE(squared_distance(candidates[i - 1], guess),
                  squared_distance(candidates[i], guess));
      }
      for (std::size_t k = 0; k < i; ++k)
        EXPECT_GT(squared_distance(candidates[k], candidates[i]), 1e-10);
    }
  }
}

// Without a deadline, ik_nearest must give byte-identical output to a deadline an hour away.
TEST_F(RobotModelIk, NearestWithoutDeadlineEqualsNearestWithAGenerousOne) {
  TessimorRobotPose const target = fk(model_, kFar);
  TessimorIkResult open = empty_result(), bounded = empty_result();
  model_.ik_nearest(&target, kGuess.data(), 7, nullptr, &open);
  model_.ik_nearest_until(&target, kGuess.data(), 7, nullptr, Clock::now() + std::chrono::hours(1),
                          &bounded);
  EXPECT_TRUE(same_result(open, bounded));
}

}  // namespace
}  // namespace tessimor
