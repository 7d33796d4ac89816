#pragma once

// Assembly of a timed joint path into a trajectory request with its pose arrival checks.
// Internal to src/product.

#include <array>
#include <cstdint>
#include <string>

#include "product/product_cartesian.h"
#include "product/product_cartesian_timing.h"
#include "product/vesko_resources.h"

namespace tessimor::cartesian {

/// Position (m) and orientation (rad) tolerance of the pose arrival checks.
inline constexpr double kPoseArrivalPosition = 0.005;
inline constexpr double kPoseArrivalOrientation = 0.035;

/// Tool pose of `side` at `q` (rad) with the side's current shared model, computed under the
/// side's model mutex.
/// @throw std::runtime_error `label` + " model is unavailable" without a model; what the forward
/// kinematics throws.
TessimorRobotPose shared_tool_pose(VeskoRuntimeResources& resources, unsigned side,
                                   std::array<double, 7> const& q, std::string const& label);

/// Arrival check that compares the tool pose of `side` at the motion's 14 joint positions with
/// `target` within `position_tolerance` (m) and `orientation_tolerance` (rad), both inclusive.
/// It uses the side's current model under its model mutex at call time, so `resources` must
/// outlive the request. A wrong joint count or a missed tolerance fills the reason, which starts
/// with `label`; it throws "Cartesian orientation is invalid" and the forward kinematics' errors.
ArrivalCheck pose_convergence_check(VeskoRuntimeResources& resources, unsigned side,
                                    TessimorRobotPose const& target, double position_tolerance,
                                    double orientation_tolerance, std::string label);

/// The PV request of `timed` for `side`: 14 product joints, one waypoint per timed point, the
/// first carrying `start_velocities` and `start_accelerations`, the last explicit zeros, and a
/// final arrival check at the tool pose of the last point ("Cartesian endpoint").
/// @throw std::runtime_error "product Cartesian motion requires PV mode"; std::invalid_argument
/// "Cartesian trajectory acceleration must be finite and positive", "Cartesian trajectory
/// velocity must be finite and positive", "Cartesian adaptive path positions and timestamps
/// disagree".
NativeCartesianTrajectoryPlan assemble_cartesian_trajectory_plan(
    TimedCartesianJointPath const& timed, JointPoint const& start_velocities,
    JointPoint const& start_accelerations, VeskoRuntimeResources& resources,
    TessimorControlMode mode, TessimorRuntimeOperation operation, std::uint32_t side,
    float acceleration, float velocity);

/// Both masks of a waypoint whose 14 velocities and accelerations are all given.
inline constexpr std::uint32_t kAllJointsMask = 0x3FFF;

/// A waypoint at `time_s` with `positions`, zero velocities and accelerations and both masks set
/// to `mask`.
NativeTrajectoryWaypoint resting_waypoint(double time_s, JointPoint const& positions,
                                          std::uint32_t mask);

}  // namespace tessimor::cartesian
