#pragma once

// Cartesian motion planning of the Vesko product: lines, multi-pose paths and circular arcs of
// one arm's tool turned into joint-space trajectory requests for the motion queue, the product
// joint list of those requests, and the dual-arm point-to-point targets. Every planner starts
// from the safety runtime's planned reference, runs on the caller's thread with no lock of the
// safety runtime held, and changes nothing outside its result.

#include <array>
#include <chrono>
#include <vector>

#include "product/vesko_resources.h"
#include "runtime/native_trajectory.h"
#include "tessimor_runtime.h"

namespace tessimor {

/// What a Cartesian planner returns: the request to start and its total duration (s), which
/// equals the request's estimated completion time.
struct NativeCartesianTrajectoryPlan {
  NativeTrajectoryRequest request;
  double total_duration_s = 0.0;
};

/// The 14 product arm joints (left joints 1 … 7, then right) as trajectory joints: names, motor
/// handles, scale factors, limits and gains from the resources' joint records; PV velocity limit
/// min(velocity limit, 3 rad/s), PV final-hold velocity limit 0.
std::vector<NativeTrajectoryJoint> product_cartesian_joints(VeskoRuntimeResources const& resources);

/// A straight line of `side`'s tool from the reference's tool pose to `target_pose` (x, y, z m;
/// roll, pitch, yaw rad). `acceleration` (rad/s²) and `velocity` (rad/s) bound every joint.
/// Locks the side's model mutex to copy its tool offset and to compute the end pose.
/// @throw std::runtime_error "product Cartesian motion requires PV mode" outside PV mode, the
/// reference refusals; std::invalid_argument for the side, the poses, the geometry, IK,
/// continuity, timing and assembly refusals.
NativeCartesianTrajectoryPlan build_linear_trajectory_plan_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* target_pose, float acceleration,
    float velocity);

/// A straight line from `start_pose` to `target_pose`. A start pose away from the reference's
/// tool pose is planned from its own IK branches, with a joint-space approach from the reference
/// in front. Refusals as above, plus "Cartesian Linear start is reachable, but no start IK branch
/// can continuously complete the path; attempted_branches=…; path_failure=…".
NativeCartesianTrajectoryPlan build_linear_trajectory_plan_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* start_pose, float const* target_pose,
    float acceleration, float velocity);

/// Straight lines through `pose_count` (2 … 64) six-float poses in `poses`; the first is the
/// start pose, handled as above. The motion slows down to rest at every given pose.
/// @throw std::invalid_argument "linear path poses are null", "linear path pose_count must be
/// within [2,64]", and the refusals above ("Cartesian Linear Path start is reachable, …").
NativeCartesianTrajectoryPlan build_linear_path_trajectory_plan_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* poses, unsigned pose_count,
    float acceleration, float velocity);

/// A circular arc from `start_pose` through `via_pose` to `target_pose`, the start handled as
/// above; the orientation turns to the via pose's on the way to the via point, then to the
/// target's. Refusals as above ("Cartesian Circular start is reachable, …") and the circle's.
NativeCartesianTrajectoryPlan build_circular_trajectory_plan_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* start_pose, float const* via_pose,
    float const* target_pose, float acceleration, float velocity);

/// A circular arc from the reference's tool pose through `via_pose` to `target_pose`.
NativeCartesianTrajectoryPlan build_circular_trajectory_plan_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* via_pose, float const* target_pose,
    float acceleration, float velocity);

/// Start branches of `start_pose` (six floats) for `side`: the reference's 14 positions with the
/// side's seven replaced by one IK solution inside the product limits, nearest to the reference
/// first. Searches with the side's shared model under its model mutex for at most 8 ms. A null
/// `label` reads "Cartesian path".
/// @throw std::invalid_argument "Cartesian trajectory approach mode is invalid", "Cartesian
/// motion side must be LEFT(0) or RIGHT(1)", the pose's refusals, "Cartesian <label> start has no
/// reachable IK branch; IK error_norm=…" or "… start has no reachable IK branch inside product
/// limits"; std::runtime_error for the reference refusals and "Cartesian trajectory approach
/// model is unavailable".
std::vector<float> solve_cartesian_trajectory_approach_targets(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* start_pose, char const* label);

/// Joint angles (rad) of both arms reaching `left_pose` and `right_pose` (six floats each), each
/// nearest to the reference: LEFT in entries 0 … 6, RIGHT in 7 … 13. Both arms are solved at the
/// same time on threads of their own, each under its model mutex, until `deadline`.
/// @throw std::invalid_argument "product inverse kinematics mode is invalid", "dual
/// point-to-point requires both left and right target poses", "<side> Cartesian point-to-point
/// target is unreachable; IK error_norm=…", "… IK result exceeds product position limits: …";
/// std::runtime_error for the reference, "dual point-to-point model is unavailable" and "IK time
/// budget exceeded without a converged solution". A failure of LEFT is reported before RIGHT's;
/// the call returns only after both searches ended.
std::array<float, 14> solve_dual_point_to_point_targets_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode,
    NativeTrajectorySample const& reference, float const* left_pose, float const* right_pose,
    std::chrono::steady_clock::time_point deadline);

}  // namespace tessimor
