// Start branches of a start pose and the approach put in front of a plan: the refusals, the
// branches' limits, the approach's timing, capacity and duration limits.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "product/cartesian_fixture.h"
#include "product/cartesian_test_support.h"
#include "product/product_cartesian_approach.h"
#include "product/product_cartesian_assembly.h"
#include "product/product_cartesian_path_ik.h"
#include "product/product_cartesian_pose.h"
#include "support/wait_until.h"

namespace tessimor::cartesian {
namespace {

using test::error_text;
using test::invalid_argument_text;
using test::shifted;

// gtest builds this fixture anew for each test, so a test that edits `resources` or `reference`
// does not affect the next one. `resources`, `reference`, `reference_floats` and `tool_pose` come
// from test::PlanningFixture.
class CartesianApproach : public test::PlanningFixture, public ::testing::Test {
 protected:
  // A residual of infinity means that the 8 ms budget ran out before the first evaluation, as a
  // loaded sanitizer run can make it; only that outcome is tried again.
  std::vector<float> branches(unsigned side, std::array<float, 6> const& start,
                              char const* label = "Linear",
                              TessimorControlMode mode = TESSIMOR_CONTROL_MODE_PV) {
    // The exact refusal text for a spent budget, assembled as the solver words it. With label
    // "Linear" it reads "Cartesian Linear start has no reachable IK branch; IK error_norm=inf".
    // Any other message, including one with a finite error_norm, is not retried.
    std::string const out_of_time =
        std::string("Cartesian ") + label + " start has no reachable IK branch; IK error_norm=inf";
    std::vector<float> found;
    // The lambda returns true once a solve completes and false only for the out-of-budget refusal,
    // so test::wait_until repeats just that case, within 10 s.
    test::wait_until(
        [&] {
          try {
            found = solve_cartesian_trajectory_approach_targets(*resources, mode, side, reference,
                                                                start.data(), label);
            return true;
          } catch (std::invalid_argument const& error) {
            // what() is a const char*, so comparing it with a std::string compares contents.
            // Rethrowing lets other refusals, such as the product-limits one, reach the caller's
            // invalid_argument_text.
            if (error.what() != out_of_time) throw;
            return false;
          }
        },
        std::chrono::seconds(10));
    // Holds the result of the solve that completed. It stays empty if no attempt completed.
    return found;
  }

  // A plan of `count` waypoints at the reference, 0.1 s apart or spread evenly up to
  // `last_time`, under `velocity` and 6·velocity².
  NativeCartesianTrajectoryPlan resting_plan(std::size_t count, double last_time = 0.0,
                                             float velocity = 0.5F) const {
    TimedCartesianJointPath timed;
    // For example, count 4 and no last_time give times 0, 0.1, 0.2 and 0.3. Count 10 with
    // last_time 58 spaces the points 58/9 apart.
    double const spacing = last_time > 0.0 ? last_time / static_cast<double>(count - 1) : 0.1;
    for (std::size_t i = 0; i < count; ++i) {
      timed.points.push_back(test::kHome);
      timed.times.push_back(spacing * static_cast<double>(i));
    }
    // Pins the final time to last_time exactly, since spacing·(count−1) can differ from it by
    // rounding.
    if (last_time > 0.0) timed.times.back() = last_time;
    JointPoint const zeros{};
    // Zero start velocity and acceleration. The acceleration is 6·v², so 0.5 gives 1.5 and 0.75
    // gives 3.375.
    return assemble_cartesian_trajectory_plan(
        timed, zeros, zeros, *resources, TESSIMOR_CONTROL_MODE_PV, TESSIMOR_OPERATION_MOVE_LINEAR,
        0, 6 * velocity * velocity, velocity);
  }

  // The tool pose of the side-0 joints of test::kHome. Every approach test asks to reach this
  // pose.
  TessimorRobotPose start_pose() const { return tool_pose(0, test::arm_of(test::kHome, 0)); }
};

TEST_F(CartesianApproach, BranchesReachTheStartPoseInsideTheLimits) {
  // The reference itself reaches this start pose, so it is the nearest branch; the fallback seeds
  // add whatever other branches they find within the budget.
  std::array<float, 6> const start = reference_floats(1);
  std::vector<float> const found = branches(1, start);
  // `found` is flat: branch c takes the 14 floats at [14c, 14c+14), both arms. So the first branch
  // must be the reference and the length a multiple of 14.
  ASSERT_GE(found.size(), 14U);
  EXPECT_EQ(std::vector<float>(found.begin(), found.begin() + 14), reference.positions);
  ASSERT_EQ(found.size() % 14, 0U);
  TessimorRobotPose const target = robot_pose_from_rpy(start.data());
  for (std::size_t c = 0; c < found.size() / 14; ++c) {
    test::ArmJoints q{};
    // Indices 7..13 of a branch are side 1's arm, the one the branches solve for.
    for (std::size_t j = 0; j < 7; ++j) q[j] = found[14 * c + 7 + j];
    EXPECT_TRUE(within_product_limits(*resources, 1, q)) << c;
    TessimorRobotPose const reached = tool_pose(1, q);
    EXPECT_LT(std::hypot(reached.position[0] - target.position[0],
                         reached.position[1] - target.position[1],
                         reached.position[2] - target.position[2]),
              0.001)
        << c;
    // The other arm's half of each branch is the reference's, unchanged.
    for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(found[14 * c + j], reference.positions[j]);
  }
  // try_lock succeeds only on an unlocked mutex, so this shows the solve released every side's
  // model mutex.
  for (std::mutex& mutex : resources->model_mutexes) {
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
  }
}

// Each call breaks every later check as well, so the message shows which check runs first. The
// first call has both an invalid mode 3 and an invalid side 2 and names the mode, so mode is
// checked before side, then the reference, then the pose.
TEST_F(CartesianApproach, BranchRefusalsComeInOrder) {
  std::array<float, 6> const start = reference_floats(0);
  NativeTrajectorySample const empty;
  auto const call = [&](TessimorControlMode mode, unsigned side, NativeTrajectorySample const& from,
                        float const* pose, char const* label) {
    // Captures the pose pointer and scalars by value and the sample by reference; `empty` and
    // `reference` outlive each call.
    return [=, this, &from] {
      solve_cartesian_trajectory_approach_targets(*resources, mode, side, from, pose, label);
    };
  };
  EXPECT_EQ(
      invalid_argument_text(call(static_cast<TessimorControlMode>(3), 2, empty, nullptr, "Linear")),
      "Cartesian trajectory approach mode is invalid");
  EXPECT_EQ(invalid_argument_text(call(TESSIMOR_CONTROL_MODE_MIT, 2, empty, nullptr, "Linear")),
            "Cartesian motion side must be LEFT(0) or RIGHT(1)");
  // An empty sample is refused as a runtime_error, not an invalid_argument, once mode and side
  // pass.
  EXPECT_EQ(
      error_text<std::runtime_error>(call(TESSIMOR_CONTROL_MODE_PV, 0, empty, nullptr, "Linear")),
      "trajectory approach requires a complete current planned reference");
  EXPECT_EQ(invalid_argument_text(call(TESSIMOR_CONTROL_MODE_PV, 0, reference, nullptr, "Linear")),
            "target_pose is null");

  // Moves the pose 3 along its first component, well out of reach. A null label is reported as
  // "Cartesian path" behind the "Cartesian " prefix, hence the doubled word.
  std::array<float, 6> const far = shifted(start, {3, 0, 0, 0, 0, 0});
  std::string const text =
      invalid_argument_text(call(TESSIMOR_CONTROL_MODE_PV, 0, reference, far.data(), nullptr));
  std::string const head =
      "Cartesian Cartesian path start has no reachable IK branch; IK error_norm=";
  // rfind(head, 0) == 0 tests that the text starts with head. The rest is the error norm, which
  // must exceed 1.
  ASSERT_EQ(text.rfind(head, 0), 0U) << text;
  EXPECT_GT(std::stod(text.substr(head.size())), 1.0);
}

TEST_F(CartesianApproach, BranchesOutsideTheProductLimitsAreDropped) {
  // Every branch of the reference's pose bends the left elbow (joint 4) near 1.2 rad; with the
  // product limit of joint 4 pulled below it none is left.
  std::array<float, 6> const start = reference_floats(0);
  // With the stock limits side 0 has branches, so the refusal below comes from the lowered limit.
  ASSERT_FALSE(branches(0, start).empty());
  // joints[3] is side 0's fourth joint. This refusal is not the out-of-budget text, so branches()
  // rethrows it.
  resources->joints[3].upper_limit = 0.2F;
  EXPECT_EQ(invalid_argument_text([&] { branches(0, start, "Circular"); }),
            "Cartesian Circular start has no reachable IK branch inside product limits");
}

TEST_F(CartesianApproach, ApproachFromTheReferenceItselfTakesATenthOfASecond) {
  NativeCartesianTrajectoryPlan plan = resting_plan(4);
  // The reference already reaches the start pose, yet the approach still takes 0.1 s in two
  // segments. The four path points shift by 0.1 to 0.1..0.4, behind approach points at 0 and 0.05:
  // 4 + 2 = 6 waypoints.
  prepend_cartesian_approach(plan, *resources, 0, reference, start_pose());
  NativeTrajectoryRequest const& request = plan.request;
  ASSERT_EQ(request.waypoints.size(), 6U);
  EXPECT_EQ(request.approach_segment_count, 2U);
  EXPECT_DOUBLE_EQ(request.approach_time_s, 0.1);
  std::vector<double> times;
  for (NativeTrajectoryWaypoint const& waypoint : request.waypoints)
    times.push_back(waypoint.time_s);
  std::vector<double> const expected = {0.0, 0.05, 0.1, 0.2, 0.3, 0.4};
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_DOUBLE_EQ(times[i], expected[i]) << i;
  EXPECT_DOUBLE_EQ(request.estimated_completion_s, 0.4);
  EXPECT_DOUBLE_EQ(plan.total_duration_s, 0.4);
  std::vector<std::uint32_t> masks;
  for (NativeTrajectoryWaypoint const& waypoint : request.waypoints) {
    masks.push_back(waypoint.velocity_mask);
    EXPECT_EQ(waypoint.velocity_mask, waypoint.acceleration_mask);
  }
  // 0x3FFF sets all 14 joint bits. Waypoints are fully constrained only at the approach start, the
  // approach end (index 2, where the path begins) and the path end.
  EXPECT_EQ(masks, (std::vector<std::uint32_t>{0x3FFF, 0, 0x3FFF, 0, 0, 0x3FFF}));
  std::string reason;
  ASSERT_TRUE(request.approach_arrival_check);
  EXPECT_TRUE(request.approach_arrival_check(reference.positions, reason)) << reason;
  EXPECT_TRUE(request.final_arrival_check(reference.positions, reason)) << reason;
}

TEST_F(CartesianApproach, ApproachMustFitTheNativePointCapacity) {
  // 29998 points plus the two approach waypoints give exactly 30000, which fits. 29999 would give
  // 30001.
  NativeCartesianTrajectoryPlan fits = resting_plan(29998, 50.0);
  prepend_cartesian_approach(fits, *resources, 0, reference, start_pose());
  EXPECT_EQ(fits.request.waypoints.size(), 30000U);

  NativeCartesianTrajectoryPlan too_many = resting_plan(29999, 50.0);
  EXPECT_EQ(invalid_argument_text([&] {
              prepend_cartesian_approach(too_many, *resources, 0, reference, start_pose());
            }),
            "Cartesian approach and path require more than the native point capacity");
  // A refused prepend leaves the plan as it was: no approach points, no shift.
  EXPECT_EQ(too_many.request.waypoints.size(), 29999U);
  EXPECT_EQ(too_many.request.approach_segment_count, 0U);
  EXPECT_EQ(too_many.request.waypoints.front().time_s, 0.0);
}

TEST_F(CartesianApproach, ApproachMustKeepTheWholeMotionWithinSixtySeconds) {
  // The approach moves one joint 1 rad at 0.75 rad/s: 1.875 · 1 / 0.75 = 2.5 s.
  NativeCartesianTrajectoryPlan late = resting_plan(10, 58.0, 0.75F);
  // Index 2 is side 0's third joint. Moving it 1 rad makes the approach 2.5 s, and 58 + 2.5 = 60.5
  // s exceeds the limit.
  reference.positions[2] -= 1.0F;
  EXPECT_EQ(invalid_argument_text(
                [&] { prepend_cartesian_approach(late, *resources, 0, reference, start_pose()); }),
            "Cartesian approach requires an unsafe duration");
  EXPECT_EQ(late.request.waypoints.back().time_s, 58.0);

  reference.positions[2] += 1.0F;
  // With the minimal 0.1 s approach, 59.9 ends at exactly 60.0 s, which is accepted, so the 60 s
  // bound is inclusive.
  NativeCartesianTrajectoryPlan just_in_time = resting_plan(10, 59.9);
  prepend_cartesian_approach(just_in_time, *resources, 0, reference, start_pose());
  EXPECT_EQ(just_in_time.total_duration_s, 60.0);

  NativeCartesianTrajectoryPlan empty = resting_plan(2);
  // An empty path is refused as a runtime_error, apart from the invalid_argument refusals above.
  empty.request.waypoints.clear();
  EXPECT_EQ(error_text<std::runtime_error>(
                [&] { prepend_cartesian_approach(empty, *resources, 0, reference, start_pose()); }),
            "Cartesian approach requires a complete preplanned path");
}

// Uses fresh resources, not the fixture. joints[8] is side 1's second joint, placed at
// on_limit[1]. The exact bound passes, 1e-6 beyond fails, and NaN in side 0's seventh joint fails.
TEST(CartesianLimits, BoundsAreInclusiveAndNonFiniteValuesOutside) {
  auto const resources = make_vesko_resources(false);
  float const upper = resources->joints[8].upper_limit;
  test::ArmJoints on_limit{0, upper, 0, 0, 0, 0, 0};
  EXPECT_TRUE(within_product_limits(*resources, 1, on_limit));
  test::ArmJoints beyond = on_limit;
  beyond[1] += 1e-6;
  EXPECT_FALSE(within_product_limits(*resources, 1, beyond));
  test::ArmJoints not_finite{};
  not_finite[6] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(within_product_limits(*resources, 0, not_finite));
}

}  // namespace
}  // namespace tessimor::cartesian
