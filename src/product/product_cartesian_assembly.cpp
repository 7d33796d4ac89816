/*
 * Builds PV trajectory requests for the 14 product arm joints out of timed joint paths. Joint
 * records become trajectory joints with capped PV velocity limits, and resting_waypoint makes
 * waypoints with zero velocities and accelerations. The plan assembly validates mode, speed and
 * path shape, turns each timed point into a waypoint, and attaches a final arrival check at the
 * tool pose of the last point. Arrival checks keep a pointer to the resources and run forward
 * kinematics through shared_tool_pose under the side's model mutex each time they are called, so
 * the resources must outlive the request.
 */
#include "product/product_cartesian_assembly.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <utility>

#include "product/product_cartesian_pose.h"
#include "product/vesko_tables.h"
#include "runtime/number_text.h"

namespace tessimor {
namespace {

// Caps each joint's PV velocity limit and is also stored as the request's PV velocity cap.
constexpr float kPvVelocityCap = 3.0F;  // rad/s
// One arm's seven joints; shifted by seven per side, it gives 0x7F for LEFT and 0x3F80 for RIGHT.
constexpr std::uint32_t kArmMask = 0x7F;

// The magnitude test fails for infinity and NaN, and the sign test fails for zero and negatives,
// so 0.5 passes while 0, -1 and NaN fail.
bool finite_positive(float value) {
  return std::abs(value) <= std::numeric_limits<float>::max() && value > 0.0F;
}

std::vector<float> floats(cartesian::JointPoint const& values) {
  return {values.begin(), values.end()};
}

}  // namespace

std::vector<NativeTrajectoryJoint> product_cartesian_joints(
    VeskoRuntimeResources const& resources) {
  // Reads the first 14 joint records, so the resources must hold at least that many.
  std::vector<NativeTrajectoryJoint> joints(kVeskoArmJoints);
  for (std::size_t i = 0; i < kVeskoArmJoints; ++i) {
    VeskoRuntimeResources::Joint const& record = resources.joints[i];
    NativeTrajectoryJoint& joint = joints[i];
    joint.name = vesko_joint_role(static_cast<unsigned>(i));
    joint.motor = record.motor;
    joint.direction = record.direction;
    joint.command_velocity_scale = record.native_per_logical_velocity;
    joint.feedback_velocity_scale = record.logical_per_native_velocity;
    joint.torque_scale = record.native_per_logical_torque;
    joint.lower = record.lower_limit;
    joint.upper = record.upper_limit;
    joint.max_velocity = record.velocity_limit;
    joint.max_acceleration = record.acceleration_limit;
    joint.max_torque = record.logical_torque_limit;
    joint.kp = record.direct_kp;
    joint.kd = record.direct_kd;
    joint.feedforward_torque = 0.0F;
    // For example, a velocity limit of 5 rad/s becomes 3, while one of 2 rad/s stays 2.
    joint.pv_velocity_limit =
        record.velocity_limit <= kPvVelocityCap ? record.velocity_limit : kPvVelocityCap;
    // Deliberately the smaller of 0 and the PV limit: 0 for every product joint.
    joint.pv_final_hold_velocity_limit = std::min(0.0F, joint.pv_velocity_limit);
  }
  return joints;
}

namespace cartesian {

TessimorRobotPose shared_tool_pose(VeskoRuntimeResources& resources, unsigned side,
                                   std::array<double, 7> const& q, std::string const& label) {
  TessimorRobotPose pose = empty_robot_pose();
  // The lock is held for the whole forward-kinematics call.
  std::lock_guard lock(resources.model_mutexes[side]);
  RobotModel const* model = resources.models[side].get();
  if (model == nullptr) throw std::runtime_error(label + " model is unavailable");
  model->fk(q.data(), 7, &pose);
  return pose;
}

ArrivalCheck pose_convergence_check(VeskoRuntimeResources& resources, unsigned side,
                                    TessimorRobotPose const& target, double position_tolerance,
                                    double orientation_tolerance, std::string label) {
  VeskoRuntimeResources* const shared = &resources;
  // Target, tolerances and label are captured by value; the resources are captured only by
  // pointer.
  return [shared, side, target, position_tolerance, orientation_tolerance,
          label = std::move(label)](std::span<const float> positions, std::string& reason) {
    if (positions.size() != kVeskoArmJoints) {
      reason = label + " feedback has the wrong joint count";
      return false;
    }
    std::array<double, 7> q{};
    // Picks the side's seven angles out of the 14 feedback positions.
    for (std::size_t j = 0; j < q.size(); ++j) q[j] = positions[kVeskoJointsPerArm * side + j];
    TessimorRobotPose const pose = shared_tool_pose(*shared, side, q, label);
    // Euclidean distance between the two tool positions, in metres.
    double const position_error =
        std::hypot(pose.position[0] - target.position[0], pose.position[1] - target.position[1],
                   pose.position[2] - target.position[2]);
    // Orientation error derived from the dot product of the two rotations' quaternions.
    double const orientation_error = orientation_angle(
        quaternion_dot(quaternion_from_rotation(pose), quaternion_from_rotation(target)));
    // Both tolerances are inclusive and must both hold; success also clears any earlier reason.
    if (position_error <= position_tolerance && orientation_error <= orientation_tolerance) {
      reason.clear();
      return true;
    }
    reason = label + " position_error=" + six_decimals(position_error) +
             " orientation_error=" + six_decimals(orientation_error) +
             " tolerances=[position<=" + six_decimals(position_tolerance) +
             ", orientation<=" + six_decimals(orientation_tolerance) + "]";
    return false;
  };
}

NativeTrajectoryWaypoint resting_waypoint(double time_s, JointPoint const& positions,
                                          std::uint32_t mask) {
  NativeTrajectoryWaypoint waypoint;
  waypoint.time_s = time_s;
  waypoint.positions = floats(positions);
  // Velocities and accelerations are always 14 zeros; the mask decides whether the queue treats
  // them as given.
  waypoint.velocities.assign(kVeskoArmJoints, 0.0F);
  waypoint.accelerations.assign(kVeskoArmJoints, 0.0F);
  waypoint.velocity_mask = mask;
  waypoint.acceleration_mask = mask;
  return waypoint;
}

NativeCartesianTrajectoryPlan assemble_cartesian_trajectory_plan(
    TimedCartesianJointPath const& timed, JointPoint const& start_velocities,
    JointPoint const& start_accelerations, VeskoRuntimeResources& resources,
    TessimorControlMode mode, TessimorRuntimeOperation operation, std::uint32_t side,
    float acceleration, float velocity) {
  if (mode != TESSIMOR_CONTROL_MODE_PV) {
    throw std::runtime_error("product Cartesian motion requires PV mode");
  }
  if (!finite_positive(acceleration)) {
    throw std::invalid_argument("Cartesian trajectory acceleration must be finite and positive");
  }
  if (!finite_positive(velocity)) {
    throw std::invalid_argument("Cartesian trajectory velocity must be finite and positive");
  }
  std::size_t const count = timed.points.size();
  // At least two points are needed, with exactly one timestamp per point.
  if (count < 2 || timed.times.size() != count) {
    throw std::invalid_argument("Cartesian adaptive path positions and timestamps disagree");
  }

  NativeCartesianTrajectoryPlan plan;
  NativeTrajectoryRequest& request = plan.request;
  request.control_mode = TESSIMOR_CONTROL_MODE_PV;
  request.operation = operation;
  request.execution_kind = 1;  // TrajectoryPv
  request.pv_velocity = velocity;
  request.pv_acceleration = acceleration;
  request.pv_velocity_cap = kPvVelocityCap;
  // The reference may lie a little outside a limit; the motion then has to bring it back in.
  request.allow_out_of_limit_start = true;
  request.approach_segment_count = 0;
  request.approach_time_s = 0.0;
  // Later becomes the approach-inclusive total if prepend_cartesian_approach runs on this plan.
  request.estimated_completion_s = timed.times.back();
  // Only the moving side's joints are tracked.
  request.tracking_joint_mask = kArmMask << (kVeskoJointsPerArm * side);
  request.joints = product_cartesian_joints(resources);

  request.waypoints.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Only the first and last waypoints carry explicit velocities and accelerations; inner
    // waypoints use mask 0.
    bool const boundary = i == 0 || i + 1 == count;
    request.waypoints.push_back(
        resting_waypoint(timed.times[i], timed.points[i], boundary ? kAllJointsMask : 0));
  }
  // The start may be in motion, so the first waypoint takes the given start state instead of
  // zeros; the last waypoint stays at rest.
  request.waypoints.front().velocities = floats(start_velocities);
  request.waypoints.front().accelerations = floats(start_accelerations);

  // The end pose is the forward kinematics of the planned last point, not the requested target, so
  // the check measures arrival where the path actually ends.
  std::array<double, 7> q{};
  for (std::size_t j = 0; j < q.size(); ++j) {
    q[j] = timed.points.back()[kVeskoJointsPerArm * side + j];
  }
  TessimorRobotPose const end = shared_tool_pose(resources, side, q, "Cartesian endpoint");
  request.final_arrival_check = pose_convergence_check(
      resources, side, end, kPoseArrivalPosition, kPoseArrivalOrientation, "Cartesian endpoint");
  plan.total_duration_s = timed.times.back();
  return plan;
}

}  // namespace cartesian
}  // namespace tessimor
