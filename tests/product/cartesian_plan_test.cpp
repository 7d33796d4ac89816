// Plan builders: lines, multi-pose paths and arcs from the planned reference, start poses with and
// without an approach, and the refusals of each entry point.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "product/cartesian_fixture.h"
#include "product/cartesian_test_support.h"
#include "product/product_cartesian.h"
#include "product/product_cartesian_pose.h"

namespace tessimor {
namespace {

using test::error_text;
using test::invalid_argument_text;
using test::shifted;
using Pose = std::array<float, 6>;

constexpr float kSpeed = 0.5F;                        // speed scale s
// With s = 0.5 this is 6 · 0.25 = 1.5, the same scaling the end-to-end test uses with s = 1.
constexpr float kAcceleration = 6 * kSpeed * kSpeed;  // 6·s²
constexpr auto kPv = TESSIMOR_CONTROL_MODE_PV;

// Only the three position components are compared; orientation does not enter the gap.
double position_gap(TessimorRobotPose const& a, TessimorRobotPose const& b) {
  return std::hypot(a.position[0] - b.position[0], a.position[1] - b.position[1],
                    a.position[2] - b.position[2]);
}

class CartesianPlan : public test::PlanningFixture, public ::testing::Test {
 protected:
  NativeCartesianTrajectoryPlan line(unsigned side, Pose const& target) {
    return build_linear_trajectory_plan_from_reference(*resources, kPv, side, reference,
                                                       target.data(), kAcceleration, kSpeed);
  }
  NativeCartesianTrajectoryPlan line_from(unsigned side, Pose const& start, Pose const& target) {
    return build_linear_trajectory_plan_from_reference(
        *resources, kPv, side, reference, start.data(), target.data(), kAcceleration, kSpeed);
  }
  // The poses are flattened six floats each, so a count of n means 6n floats at flat.data().
  NativeCartesianTrajectoryPlan path(unsigned side, std::vector<Pose> const& poses,
                                     TessimorControlMode mode = kPv) {
    std::vector<float> flat;
    for (Pose const& pose : poses) flat.insert(flat.end(), pose.begin(), pose.end());
    return build_linear_path_trajectory_plan_from_reference(
        *resources, mode, side, reference, flat.data(), static_cast<unsigned>(poses.size()),
        kAcceleration, kSpeed);
  }

  // Tool pose of `side` at a waypoint's positions.
  TessimorRobotPose pose_at(NativeTrajectoryWaypoint const& waypoint, unsigned side) const {
    test::ArmJoints q{};
    for (std::size_t j = 0; j < 7; ++j) q[j] = waypoint.positions[7 * side + j];
    return tool_pose(side, q);
  }

  // Every invariant a plan for `side` keeps: starts at the reference, times strictly increasing,
  // the other arm untouched bit for bit, the header of the speed scale, its end the final check's.
  void expect_sound_plan(NativeCartesianTrajectoryPlan const& plan, unsigned side) {
    NativeTrajectoryRequest const& request = plan.request;
    // At least two waypoints are needed so that front and back are distinct points in time.
    ASSERT_GE(request.waypoints.size(), 2U);
    // The first waypoint must equal the reference exactly, with no rounding, so the motion starts
    // where the runtime already plans to be.
    EXPECT_EQ(request.waypoints.front().positions, reference.positions);
    EXPECT_EQ(request.pv_velocity, kSpeed);
    EXPECT_EQ(request.pv_acceleration, kAcceleration);
    // 0x7F sets bits 0–6, the left arm's seven joints, and 0x3F80 sets bits 7–13, the right arm's.
    EXPECT_EQ(request.tracking_joint_mask, side == 0 ? 0x7FU : 0x3F80U);
    EXPECT_EQ(plan.total_duration_s, request.waypoints.back().time_s);
    EXPECT_EQ(request.estimated_completion_s, plan.total_duration_s);
    unsigned const other = 1 - side;
    for (std::size_t i = 0; i < request.waypoints.size(); ++i) {
      NativeTrajectoryWaypoint const& waypoint = request.waypoints[i];
      if (i > 0) {
        // ASSERT inside the loop ends the helper at the first waypoint that breaks the rule, so
        // later waypoints do not flood the output.
        ASSERT_GT(waypoint.time_s, request.waypoints[i - 1].time_s) << i;
      }
      // memcmp compares bits, so even a -0.0 written in place of 0.0, which float equality would
      // accept, counts as the other arm moving.
      ASSERT_EQ(std::memcmp(waypoint.positions.data() + 7 * other,
                            reference.positions.data() + 7 * other, 7 * sizeof(float)),
                0)
          << "other arm moved at waypoint " << i;
    }
    std::string reason;
    // The final check must accept the plan's own last positions; on refusal it writes its reason
    // into `reason`.
    EXPECT_TRUE(request.final_arrival_check(request.waypoints.back().positions, reason)) << reason;
  }
};

TEST_F(CartesianPlan, LineFromTheReferenceEndsAtTheTarget) {
  for (unsigned side : {0U, 1U}) {
    // The shift is 0.05 in x, -0.02 in z and 0.1 rad of yaw, since the six floats are x, y, z,
    // roll, pitch, yaw.
    Pose const target = shifted(reference_floats(side), {0.05F, 0, -0.02F, 0, 0, 0.1F});
    NativeCartesianTrajectoryPlan const plan = line(side, target);
    expect_sound_plan(plan, side);
    EXPECT_EQ(plan.request.operation, TESSIMOR_OPERATION_MOVE_LINEAR);
    EXPECT_EQ(plan.request.approach_segment_count, 0U);
    TessimorRobotPose const end = pose_at(plan.request.waypoints.back(), side);
    // Half a millimetre of position error is allowed at the end; orientation is not compared.
    EXPECT_LT(position_gap(end, cartesian::robot_pose_from_rpy(target.data())), 0.0005);
  }
}

TEST_F(CartesianPlan, TargetAtTheReferencePoseIsOneSample) {
  NativeCartesianTrajectoryPlan const plan = line(0, reference_floats(0));
  // Two joint points, both the reference, timed over 0.1 s in three waypoints.
  ASSERT_EQ(plan.request.waypoints.size(), 3U);
  for (NativeTrajectoryWaypoint const& waypoint : plan.request.waypoints) {
    EXPECT_EQ(waypoint.positions, reference.positions);
  }
  // A target equal to the reference pose still yields a timed plan; it has no zero-length or empty
  // request.
  EXPECT_DOUBLE_EQ(plan.total_duration_s, 0.1);
}

TEST_F(CartesianPlan, StartPoseWithinToleranceNeedsNoApproach) {
  // The start is 0.003 off in x and 0.02 off in pitch, and the test expects this to lie within the
  // start tolerance, so no approach is added.
  Pose const start = shifted(reference_floats(1), {0.003F, 0, 0, 0, 0.02F, 0});
  Pose const target = shifted(start, {0, 0.04F, 0, 0, 0, 0});
  NativeCartesianTrajectoryPlan const plan = line_from(1, start, target);
  expect_sound_plan(plan, 1);
  EXPECT_EQ(plan.request.approach_segment_count, 0U);
  // The approach check is expected to be empty when there is no approach.
  EXPECT_FALSE(plan.request.approach_arrival_check);
}

TEST_F(CartesianPlan, StartPoseAwayFromTheReferenceIsApproachedFirst) {
  // The test is skipped, not failed, when kStartBranchSearchFitsBudget says the start-branch
  // search is too slow here.
  if (!test::kStartBranchSearchFitsBudget) GTEST_SKIP() << "start-branch search exceeds 8 ms here";
  // A 0.02 offset in x from the reference tool pose is expected to be far enough to need an
  // approach.
  Pose const start = shifted(reference_floats(0), {0.02F, 0, 0, 0, 0, 0});
  Pose const target = shifted(start, {0, 0, 0.03F, 0, 0, 0});
  NativeCartesianTrajectoryPlan const plan = line_from(0, start, target);
  expect_sound_plan(plan, 0);
  NativeTrajectoryRequest const& request = plan.request;
  std::uint32_t const approach = request.approach_segment_count;
  ASSERT_GE(approach, 2U);
  // approach_segment_count doubles as the index of the junction waypoint, and the approach ends at
  // that waypoint's time.
  EXPECT_EQ(request.approach_time_s, request.waypoints[approach].time_s);
  // The junction: the arm rests at the start pose before the line begins.
  NativeTrajectoryWaypoint const& junction = request.waypoints[approach];
  // 0x3FFF sets bits 0–13, so all fourteen velocities are given at the junction, and all of them
  // are zero.
  EXPECT_EQ(junction.velocity_mask, 0x3FFFU);
  EXPECT_EQ(junction.velocities, std::vector<float>(14, 0.0F));
  EXPECT_LT(position_gap(pose_at(junction, 0), cartesian::robot_pose_from_rpy(start.data())),
            0.0005);
  std::string reason;
  EXPECT_TRUE(request.approach_arrival_check(junction.positions, reason)) << reason;
  // From the reference the start is the 0.02 x offset away, which the reason reports as
  // position_error=0.02.
  EXPECT_FALSE(request.approach_arrival_check(reference.positions, reason));
  EXPECT_EQ(reason.rfind("Cartesian approach start position_error=0.02", 0), 0U) << reason;
}

TEST_F(CartesianPlan, EveryFailingBranchIsCountedAndTheFirstFailureReported) {
  if (!test::kStartBranchSearchFitsBudget) GTEST_SKIP() << "start-branch search exceeds 8 ms here";
  Pose const start = shifted(reference_floats(0), {0.02F, 0, 0, 0, 0, 0});
  // The target lies 2.5 beyond a start that is itself reachable, so the start is solved but every
  // branch then fails along the path.
  Pose const unreachable = shifted(start, {2.5F, 0, 0, 0, 0, 0});
  std::string const text = invalid_argument_text([&] { line_from(0, start, unreachable); });
  std::string const head =
      "Cartesian Linear start is reachable, but no start IK branch can continuously complete the "
      "path; attempted_branches=";
  ASSERT_EQ(text.rfind(head, 0), 0U) << text;
  // "; path_failure=" is 15 characters long, so failure + 15 is where the reported path failure
  // begins.
  std::size_t const failure = text.find("; path_failure=");
  ASSERT_NE(failure, std::string::npos) << text;
  // The text between the head and the path failure is the attempted-branch count, parsed as an
  // integer.
  EXPECT_GE(std::stoi(text.substr(head.size(), failure - head.size())), 1);
  EXPECT_EQ(text.substr(failure + 15)
                .rfind("Cartesian linear path sample is unreachable; IK "
                       "error_norm=",
                       0),
            0U)
      << text;
}

TEST_F(CartesianPlan, LinearPathRestsAtEveryGivenPose) {
  Pose const first = reference_floats(1);
  Pose const second = shifted(first, {0.03F, 0, 0, 0, 0, 0});
  Pose const third = shifted(second, {0, 0.03F, 0, 0, 0, 0});
  // The three poses step 0.03 in x and then 0.03 in y, starting at the right arm's reference pose.
  NativeCartesianTrajectoryPlan const plan = path(1, {first, second, third});
  expect_sound_plan(plan, 1);
  EXPECT_EQ(plan.request.operation, TESSIMOR_OPERATION_MOVE_LINEAR);
  // The middle pose is a waypoint that the timing of both neighbouring segments shares.
  TessimorRobotPose const middle = cartesian::robot_pose_from_rpy(second.data());
  std::size_t at_middle = 0;
  for (std::size_t i = 0; i < plan.request.waypoints.size(); ++i) {
    // The loop keeps the last waypoint within 0.0005 of the middle pose, which is the one where
    // the second segment starts.
    if (position_gap(pose_at(plan.request.waypoints[i], 1), middle) < 0.0005) at_middle = i;
  }
  // The middle waypoint must be neither the first nor the last, so there are steps on both sides
  // of it.
  ASSERT_GT(at_middle, 0U);
  ASSERT_LT(at_middle + 1, plan.request.waypoints.size());
  // Each segment's law starts from rest: the first step after the middle pose is as short as the
  // first step of the whole path, far shorter than the steps before it.
  auto const step = [&](std::size_t i) {
    return position_gap(pose_at(plan.request.waypoints[i + 1], 1),
                        pose_at(plan.request.waypoints[i], 1));
  };
  // at_middle / 2 is a step partway through the first segment, which is already under way; the
  // step just after the middle must be under a fifth of it.
  EXPECT_LT(step(at_middle), 0.2 * step(at_middle / 2));
}

TEST_F(CartesianPlan, LinearPathPoseCountMustBeTwoToSixtyFour) {
  Pose const first = reference_floats(0);
  std::vector<Pose> poses{first};
  // Adds 63 poses 1 mm apart in x after the first, for a count of 64.
  for (int k = 1; k < 64; ++k) {
    poses.push_back(shifted(first, {0.001F * static_cast<float>(k), 0, 0, 0, 0, 0}));
  }
  EXPECT_NO_THROW(path(0, poses));
  EXPECT_NO_THROW(path(0, {first, poses[1]}));
  std::string const message = "linear path pose_count must be within [2,64]";
  // One pose gives a count of 1 and is refused; adding `first` again below makes 65, also refused.
  EXPECT_EQ(invalid_argument_text([&] { path(0, {first}); }), message);
  poses.push_back(first);
  EXPECT_EQ(invalid_argument_text([&] { path(0, poses); }), message);
  EXPECT_EQ(invalid_argument_text([&] {
              // A count of 2 is valid here, so this call reaches the null check of the poses.
              build_linear_path_trajectory_plan_from_reference(*resources, kPv, 0, reference,
                                                               nullptr, 2, kAcceleration, kSpeed);
            }),
            "linear path poses are null");
}

TEST_F(CartesianPlan, CircularArcThroughTheViaPose) {
  Pose const start = reference_floats(0);
  Pose const via = shifted(start, {0.03F, 0.03F, 0, 0, 0, 0});
  // Start, via and target lie on a circle of radius 0.03 centred 0.03 along x from the start, with
  // the via at its top, so the arc is a half circle.
  Pose const target = shifted(start, {0.06F, 0, 0, 0, 0, 0});
  NativeCartesianTrajectoryPlan const plan = build_circular_trajectory_plan_from_reference(
      *resources, kPv, 0, reference, start.data(), via.data(), target.data(), kAcceleration,
      kSpeed);
  expect_sound_plan(plan, 0);
  EXPECT_EQ(plan.request.operation, TESSIMOR_OPERATION_MOVE_CIRCULAR);
  TessimorRobotPose const via_pose = cartesian::robot_pose_from_rpy(via.data());
  double closest = 1.0;
  for (NativeTrajectoryWaypoint const& waypoint : plan.request.waypoints) {
    closest = std::min(closest, position_gap(pose_at(waypoint, 0), via_pose));
  }
  // Some waypoint must pass within 2 mm of the via point, so the arc really goes through it.
  EXPECT_LT(closest, 0.002);

  // Without a start pose the arc starts at the reference's tool pose.
  NativeCartesianTrajectoryPlan const from_reference =
      build_circular_trajectory_plan_from_reference(*resources, kPv, 0, reference, via.data(),
                                                    target.data(), kAcceleration, kSpeed);
  expect_sound_plan(from_reference, 0);
}

TEST_F(CartesianPlan, EntryPointsRefuseBeforeAnyKinematics) {
  Pose const here = reference_floats(0);
  Pose bad = here;
  bad[3] = std::numeric_limits<float>::quiet_NaN();
  std::string const pv = "product Cartesian motion requires PV mode";
  auto const circular = [&](Pose const& start, Pose const& via, Pose const& target) {
    build_circular_trajectory_plan_from_reference(*resources, kPv, 0, reference, start.data(),
                                                  via.data(), target.data(), kAcceleration, kSpeed);
  };
  // The target is null and the mode is MIT; the PV message is expected, so the mode is checked
  // first.
  EXPECT_EQ(error_text<std::runtime_error>([&] {
              build_linear_trajectory_plan_from_reference(*resources, TESSIMOR_CONTROL_MODE_MIT, 0,
                                                          reference, nullptr, kAcceleration,
                                                          kSpeed);
            }),
            pv);
  EXPECT_EQ(error_text<std::runtime_error>([&] {
              path(0, {here, here}, TESSIMOR_CONTROL_MODE_MIT);
            }),
            pv);
  EXPECT_EQ(invalid_argument_text([&] { line(2, here); }),
            "Cartesian motion side must be LEFT(0) or RIGHT(1)");
  // The bad pose is the start here, yet the expected message is the same target_pose text.
  EXPECT_EQ(invalid_argument_text([&] { line_from(0, bad, here); }),
            "target_pose contains NaN or Inf");
  EXPECT_EQ(invalid_argument_text([&] { circular(here, bad, here); }),
            "target_pose contains NaN or Inf");
  // A half circle of radius 1.4 m needs 2·ceil(1.4·π/2 / 0.002) = 2200 samples.
  EXPECT_EQ(invalid_argument_text([&] {
              // The three points make a half circle of radius 1.4, and the message expected is
              // about length, not reach.
              circular(here, shifted(here, {1.4F, 1.4F, 0, 0, 0, 0}),
                       shifted(here, {2.8F, 0, 0, 0, 0, 0}));
            }),
            "circular path is too long for one native transaction");

  NativeTrajectorySample from_joint_motion = reference;
  // A reference taken from a joint command motion (from_motion with TESSIMOR_OPERATION_COMMAND)
  // cannot be followed by a line, and this is a runtime_error.
  from_joint_motion.from_motion = true;
  from_joint_motion.operation = TESSIMOR_OPERATION_COMMAND;
  EXPECT_EQ(error_text<std::runtime_error>([&] {
              build_linear_trajectory_plan_from_reference(*resources, kPv, 0, from_joint_motion,
                                                          here.data(), kAcceleration, kSpeed);
            }),
            "linear cannot follow the current planned Runtime operation");
}

}  // namespace
}  // namespace tessimor
