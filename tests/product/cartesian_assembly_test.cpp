// Plan assembly: the product joint list, the request header and waypoints, the refusals, and the
// pose arrival checks.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "product/cartesian_fixture.h"
#include "product/cartesian_test_support.h"
#include "product/product_cartesian_assembly.h"
#include "product/product_cartesian_pose.h"

namespace tessimor::cartesian {
namespace {

using test::BothArms;
using test::error_text;
using test::invalid_argument_text;

// kInf and kNaN feed both the refusal cases and the non-finite feedback below.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class CartesianAssembly : public test::PlanningFixture, public ::testing::Test {
 protected:
  // A timed path of `count` points in which `side`'s joint 2 moves 0.05 rad per point.
  TimedCartesianJointPath timed_path(std::size_t count, unsigned side = 0) const {
    // For example, side 1 with i = 3 raises index 8 by 0.15 at time 0.3.
    TimedCartesianJointPath timed;
    for (std::size_t i = 0; i < count; ++i) {
      JointPoint point = test::kHome;
      point[7 * side + 1] += 0.05F * static_cast<float>(i);
      timed.points.push_back(point);
      timed.times.push_back(0.1 * static_cast<double>(i));
    }
    return timed;
  }

  NativeCartesianTrajectoryPlan assemble(TimedCartesianJointPath const& timed, unsigned side,
                                         float acceleration = 1.5F, float velocity = 0.5F,
                                         TessimorControlMode mode = TESSIMOR_CONTROL_MODE_PV) {
    // `velocities` and `accelerations` are passed as start values. The test below finds them only
    // on the first waypoint.
    return assemble_cartesian_trajectory_plan(timed, velocities, accelerations, *resources, mode,
                                              TESSIMOR_OPERATION_MOVE_CIRCULAR, side, acceleration,
                                              velocity);
  }

  // Distinct fill values, 0.25 and a negative −0.5, so their placement is visible. A negative
  // start acceleration is accepted.
  JointPoint velocities = filled(0.25F);
  JointPoint accelerations = filled(-0.5F);

  static JointPoint filled(float value) {
    JointPoint point;
    point.fill(value);
    return point;
  }
};

TEST_F(CartesianAssembly, ProductJointsCarryTheJointRecords) {
  // Only joint 3's pv_velocity_limit moves, to 2.0. Every other joint expects 3.0, the same value
  // as request.pv_velocity_cap.
  resources->joints[3].velocity_limit = 2.0F;
  std::vector<NativeTrajectoryJoint> const joints = product_cartesian_joints(*resources);
  ASSERT_EQ(joints.size(), 14U);
  for (std::size_t i = 0; i < 14; ++i) {
    VeskoRuntimeResources::Joint const& record = resources->joints[i];
    NativeTrajectoryJoint const& joint = joints[i];
    // For example, i = 9 gives "right/r-joint3".
    EXPECT_EQ(joint.name, (i < 7 ? "left/l-joint" : "right/r-joint") + std::to_string(i % 7 + 1));
    EXPECT_EQ(joint.motor, record.motor);
    EXPECT_EQ(joint.direction, record.direction);
    EXPECT_EQ(joint.command_velocity_scale, record.native_per_logical_velocity);
    EXPECT_EQ(joint.feedback_velocity_scale, record.logical_per_native_velocity);
    EXPECT_EQ(joint.torque_scale, record.native_per_logical_torque);
    EXPECT_EQ(joint.lower, record.lower_limit);
    EXPECT_EQ(joint.upper, record.upper_limit);
    EXPECT_EQ(joint.max_velocity, record.velocity_limit);
    EXPECT_EQ(joint.max_acceleration, record.acceleration_limit);
    EXPECT_EQ(joint.max_torque, record.logical_torque_limit);
    EXPECT_EQ(joint.kp, record.direct_kp);
    EXPECT_EQ(joint.kd, record.direct_kd);
    EXPECT_EQ(joint.feedforward_torque, 0.0F);
    EXPECT_EQ(joint.pv_velocity_limit, i == 3 ? 2.0F : 3.0F) << i;
    EXPECT_EQ(joint.pv_final_hold_velocity_limit, 0.0F);
  }
}

TEST_F(CartesianAssembly, HeaderAndWaypointsFollowTheTimedPath) {
  for (unsigned side : {0U, 1U}) {
    TimedCartesianJointPath const timed = timed_path(5, side);
    NativeCartesianTrajectoryPlan const plan = assemble(timed, side);
    NativeTrajectoryRequest const& request = plan.request;
    EXPECT_EQ(request.control_mode, TESSIMOR_CONTROL_MODE_PV);
    EXPECT_EQ(request.operation, TESSIMOR_OPERATION_MOVE_CIRCULAR);
    EXPECT_EQ(request.execution_kind, 1U);
    EXPECT_EQ(request.pv_velocity, 0.5F);
    EXPECT_EQ(request.pv_acceleration, 1.5F);
    EXPECT_EQ(request.pv_velocity_cap, 3.0F);
    EXPECT_TRUE(request.allow_out_of_limit_start);
    EXPECT_EQ(request.approach_segment_count, 0U);
    EXPECT_EQ(request.approach_time_s, 0.0);
    EXPECT_EQ(request.estimated_completion_s, timed.times.back());
    EXPECT_EQ(plan.total_duration_s, timed.times.back());
    // Side 0 tracks bits 0–6 (0x7F); side 1 tracks bits 7–13 (0x3F80).
    EXPECT_EQ(request.tracking_joint_mask, side == 0 ? 0x7FU : 0x3F80U);
    // Assembly sets only the final check. An approach check appears once an approach is prepended.
    EXPECT_FALSE(request.approach_arrival_check);
    EXPECT_TRUE(request.final_arrival_check);
    EXPECT_EQ(request.joints.size(), 14U);

    ASSERT_EQ(request.waypoints.size(), 5U);
    for (std::size_t i = 0; i < 5; ++i) {
      NativeTrajectoryWaypoint const& waypoint = request.waypoints[i];
      EXPECT_EQ(waypoint.time_s, timed.times[i]);
      EXPECT_EQ(waypoint.positions,
                std::vector<float>(timed.points[i].begin(), timed.points[i].end()));
      bool const first = i == 0, last = i == 4;
      // Only the first waypoint carries the given start velocities and accelerations; the rest
      // carry zeros. Both masks constrain all 14 joints at the two ends and none between.
      EXPECT_EQ(waypoint.velocities, std::vector<float>(14, first ? 0.25F : 0.0F)) << i;
      EXPECT_EQ(waypoint.accelerations, std::vector<float>(14, first ? -0.5F : 0.0F)) << i;
      EXPECT_EQ(waypoint.velocity_mask, first || last ? 0x3FFFU : 0U) << i;
      EXPECT_EQ(waypoint.acceleration_mask, first || last ? 0x3FFFU : 0U) << i;
    }
  }
}

TEST_F(CartesianAssembly, RefusesModeLimitsAndMismatchedPathsInOrder) {
  TimedCartesianJointPath const good = timed_path(2);
  // This call also has a bad acceleration and velocity, so the mode is checked first.
  EXPECT_EQ(error_text<std::runtime_error>(
                [&] { assemble(good, 0, kInf, 0.0F, TESSIMOR_CONTROL_MODE_MIT); }),
            "product Cartesian motion requires PV mode");
  std::string const acceleration = "Cartesian trajectory acceleration must be finite and positive";
  std::string const velocity = "Cartesian trajectory velocity must be finite and positive";
  struct Case {
    float acceleration, velocity;
    // Binds to `acceleration` or `velocity`, which outlive the loop.
    std::string const& message;
  };
  // {kInf, 0} names the acceleration, so acceleration is checked before velocity. Zero, NaN and
  // −inf are each refused.
  for (Case const& c : {Case{kInf, 0.0F, acceleration}, Case{0.0F, 1.0F, acceleration},
                        Case{kNaN, 1.0F, acceleration}, Case{1.0F, 0.0F, velocity},
                        Case{1.0F, kNaN, velocity}, Case{1.0F, -kInf, velocity}}) {
    EXPECT_EQ(invalid_argument_text([&] { assemble(good, 0, c.acceleration, c.velocity); }),
              c.message)
        << c.acceleration << " " << c.velocity;
  }
  TimedCartesianJointPath short_times = timed_path(5);
  short_times.times.pop_back();
  // Four times for five points are refused, and so is a single point with its single time, so a
  // path needs at least two points.
  for (TimedCartesianJointPath const& bad : {short_times, timed_path(1)}) {
    EXPECT_EQ(invalid_argument_text([&] { assemble(bad, 0); }),
              "Cartesian adaptive path positions and timestamps disagree");
  }
}

TEST_F(CartesianAssembly, FinalCheckComparesTheToolPoseOfTheEndPoint) {
  TimedCartesianJointPath const timed = timed_path(3, 1);
  // The check is copied out of the temporary plan and kept past it.
  ArrivalCheck const check = assemble(timed, 1).request.final_arrival_check;
  std::vector<float> at_end(timed.points.back().begin(), timed.points.back().end());
  // Preset so the test can see that a passing check clears the reason.
  std::string reason = "stale";
  EXPECT_TRUE(check(at_end, reason));
  EXPECT_EQ(reason, "");

  // The other arm does not count.
  at_end[2] += 0.5F;
  // Index 2 belongs to side 0, and this plan's check looks only at side 1.
  EXPECT_TRUE(check(at_end, reason));

  std::vector<float> short_of_end(timed.points[1].begin(), timed.points[1].end());
  // Point 1 lags the end by 0.05 rad on joint 8. The reason shows an error below 0.1, printed with
  // six decimals, and the 0.005/0.035 tolerances.
  EXPECT_FALSE(check(short_of_end, reason));
  EXPECT_EQ(reason.rfind("Cartesian endpoint position_error=0.0", 0), 0U) << reason;
  EXPECT_NE(reason.find(" tolerances=[position<=0.005000, orientation<=0.035000]"),
            std::string::npos)
      << reason;

  std::vector<float> thirteen(13, 0.0F);
  // A wrong joint count fails through the return value and reason, but non-finite feedback throws
  // invalid_argument.
  EXPECT_FALSE(check(thirteen, reason));
  EXPECT_EQ(reason, "Cartesian endpoint feedback has the wrong joint count");
  std::vector<float> not_finite = at_end;
  not_finite[7] = kNaN;
  EXPECT_THROW(check(not_finite, reason), std::invalid_argument);
  // The mutexes are free even after the throw above, so the check does not leave its side's model
  // locked.
  for (std::mutex& mutex : resources->model_mutexes) {
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
  }
}

TEST_F(CartesianAssembly, ConvergenceToleranceBoundsAreInclusive) {
  test::ArmJoints const q = test::arm_of(test::kHome, 0);
  TessimorRobotPose const pose = tool_pose(0, q);
  TessimorRobotPose target = pose;
  // Offsets the target by 0.005 in position and rotates it 0.035 about z, then measures both
  // errors the way the check does.
  target.position[0] += 0.005;
  test::Rotation rotation;
  std::copy(std::begin(pose.rotation), std::end(pose.rotation), rotation.begin());
  rotation = test::multiply(rotation, test::axis_rotation(0, 0, 1, 0.035));
  std::copy(rotation.begin(), rotation.end(), target.rotation);
  // Tolerances equal to the errors as the check measures them.
  double const position_error = std::abs(pose.position[0] - target.position[0]);
  double const orientation_error = orientation_angle(
      quaternion_dot(quaternion_from_rotation(pose), quaternion_from_rotation(target)));
  ASSERT_GT(orientation_error, 0.0);
  std::vector<float> const positions(test::kHome.begin(), test::kHome.end());
  std::string reason;
  EXPECT_TRUE(pose_convergence_check(*resources, 0, target, position_error, orientation_error,
                                     "label")(positions, reason))
      << reason;
  // nextafter(x, 0.0) is the next double toward zero. A tolerance one step below either error
  // fails, so both bounds are inclusive.
  EXPECT_FALSE(pose_convergence_check(*resources, 0, target, position_error,
                                      std::nextafter(orientation_error, 0.0),
                                      "label")(positions, reason));
  EXPECT_FALSE(pose_convergence_check(*resources, 0, target, std::nextafter(position_error, 0.0),
                                      orientation_error, "label")(positions, reason));
}

// The check reads the side's model when it runs, not when the plan was assembled.
TEST_F(CartesianAssembly, CheckUsesTheSideModelCurrentAtCallTime) {
  TimedCartesianJointPath const timed = timed_path(2);
  ArrivalCheck const check = assemble(timed, 0).request.final_arrival_check;
  std::vector<float> const at_end(timed.points.back().begin(), timed.points.back().end());
  std::string reason;
  ASSERT_TRUE(check(at_end, reason));
  {
    // A tool-offset change replaces the model under the side's mutex.
    std::lock_guard lock(resources->model_mutexes[0]);
    resources->tool_offsets[0] = {0, 0, 0.1F, 0, 0, 0};
    resources->models[0] =
        std::make_unique<RobotModel>("vesko_v1_0", 0, resources->tool_offsets[0]);
  }
  EXPECT_FALSE(check(at_end, reason));
  // The new tool offset moves the tool point by 0.1, so the same joints now miss by exactly
  // 0.100000.
  EXPECT_EQ(reason.rfind("Cartesian endpoint position_error=0.100000 ", 0), 0U) << reason;
}

}  // namespace
}  // namespace tessimor::cartesian
