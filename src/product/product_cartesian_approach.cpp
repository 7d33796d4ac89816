/*
 * Turns a Cartesian start pose into joint-space start branches, and puts a joint-space approach
 * from the planned reference in front of a plan built from one of those branches. The branch
 * search runs one time-bounded multi-solution IK call under the side's model mutex, drops
 * solutions outside the product limits, and returns each survivor as a full 14-float row: the
 * reference positions with the side's seven replaced. prepend_cartesian_approach times a two-point
 * joint path from the reference to the plan's first waypoint and checks capacity and duration
 * before changing the plan. Only then does it shift the plan's times, insert the approach
 * waypoints and record the approach count, time and start-pose arrival check.
 */
#include "product/product_cartesian_approach.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "product/product_cartesian_assembly.h"
#include "product/product_cartesian_path_ik.h"
#include "product/product_cartesian_pose.h"
#include "product/product_cartesian_timing.h"
#include "product/product_cartesian_validation.h"
#include "product/vesko_tables.h"
#include "runtime/number_text.h"

namespace tessimor {
namespace {

// Wall-clock budget of the start-branch IK search.
constexpr auto kStartBranchBudget = std::chrono::milliseconds(8);
// Restart count handed to the IK options of the branch search.
constexpr std::uint32_t kIkRestarts = 1000;
// Upper bound on approach time plus path time; the check also rejects NaN and infinity.
constexpr double kMaximumDuration = 60.0;  // s

}  // namespace

std::vector<float> solve_cartesian_trajectory_approach_targets(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* start_pose, char const* label) {
  // MIT is accepted here as well as PV; the PV-only refusal comes later, in the plan assembly.
  if (mode != TESSIMOR_CONTROL_MODE_PV && mode != TESSIMOR_CONTROL_MODE_MIT) {
    throw std::invalid_argument("Cartesian trajectory approach mode is invalid");
  }
  if (side > 1) throw std::invalid_argument("Cartesian motion side must be LEFT(0) or RIGHT(1)");
  cartesian::require_cartesian_reference(reference, "trajectory approach");
  TessimorRobotPose const target = cartesian::robot_pose_from_rpy(start_pose);
  // The side's seven reference positions seed the search.
  std::array<double, 7> const initial = cartesian::side_positions(reference.positions, side);
  TessimorIkResult result = cartesian::empty_ik_result();
  TessimorIkOptions const options = cartesian::ik_options(kIkRestarts);

  std::vector<std::array<double, 7>> solutions;
  {
    std::lock_guard lock(resources.model_mutexes[side]);
    RobotModel const* model = resources.models[side].get();
    if (model == nullptr) {
      throw std::runtime_error("Cartesian trajectory approach model is unavailable");
    }
    // The deadline is taken after the lock is held, so time spent waiting for the mutex does not
    // eat into the 8 ms.
    auto const deadline = std::chrono::steady_clock::now() + kStartBranchBudget;
    solutions = model->ik_endpoint_candidates_until(&target, initial.data(), 7, &options, deadline,
                                                    &result);
  }

  std::string const name = label != nullptr ? label : "Cartesian path";
  // With no candidate at all, the message reports the residual the search left in `result`.
  if (solutions.empty()) {
    throw std::invalid_argument("Cartesian " + name + " start has no reachable IK branch; IK " +
                                "error_norm=" + six_decimals(result.residual));
  }
  // Branches are concatenated 14 floats each, in the order the search returned them; for RIGHT
  // with two accepted solutions the result has 28 floats, with entries 7…13 and 21…27 replaced.
  std::vector<float> branches;
  for (std::array<double, 7> const& q : solutions) {
    if (!cartesian::within_product_limits(resources, side, q)) continue;
    std::size_t const first = branches.size();
    branches.insert(branches.end(), reference.positions.begin(), reference.positions.end());
    for (std::size_t j = 0; j < q.size(); ++j) {
      // The side offset is 0 for LEFT and 7 for RIGHT, matching the 14-joint layout.
      branches[first + kVeskoJointsPerArm * side + j] = static_cast<float>(q[j]);
    }
  }
  if (branches.empty()) {
    throw std::invalid_argument("Cartesian " + name +
                                " start has no reachable IK branch inside product limits");
  }
  return branches;
}

namespace cartesian {

void prepend_cartesian_approach(NativeCartesianTrajectoryPlan& plan,
                                VeskoRuntimeResources& resources, std::uint32_t side,
                                NativeTrajectorySample const& reference,
                                TessimorRobotPose const& start_pose) {
  NativeTrajectoryRequest& request = plan.request;
  std::vector<NativeTrajectoryWaypoint>& waypoints = request.waypoints;
  // The plan must be non-empty, and both it and the reference must hold all 14 positions.
  if (waypoints.empty() || reference.positions.size() != kVeskoArmJoints ||
      waypoints.front().positions.size() != kVeskoArmJoints) {
    throw std::runtime_error("Cartesian approach requires a complete preplanned path");
  }
  // A two-point path from the reference to the branch the plan starts at, timed under the plan's
  // own PV velocity and acceleration.
  JointPath approach(2);
  std::copy(reference.positions.begin(), reference.positions.end(), approach[0].begin());
  std::copy(waypoints.front().positions.begin(), waypoints.front().positions.end(),
            approach[1].begin());
  TimedCartesianJointPath const timed = time_parameterize_cartesian_trajectory(
      approach, request.pv_velocity, request.pv_acceleration);
  // The last timed point is the plan's first waypoint itself, so it is dropped; a timing of 5
  // points adds 4 waypoints.
  std::size_t const approach_waypoints = timed.points.size() - 1;
  double const approach_time = timed.times.back();
  // The capacity and duration checks come before any change, so a refusal leaves the plan
  // untouched.
  if (approach_waypoints + waypoints.size() > kNativePointCapacity) {
    throw std::invalid_argument(
        "Cartesian approach and path require more than the native point capacity");
  }
  // For example, a path ending at 2.5 s behind a 1.2 s approach gives 3.7 s in all.
  double const total = waypoints.back().time_s + approach_time;
  if (!std::isfinite(total) || total > kMaximumDuration) {
    throw std::invalid_argument("Cartesian approach requires an unsafe duration");
  }

  // Every path waypoint is shifted so the path begins when the approach ends.
  for (NativeTrajectoryWaypoint& waypoint : waypoints) waypoint.time_s += approach_time;
  // The plan was built from a branch at rest, so the arm arrives there at rest.
  waypoints.front() = resting_waypoint(waypoints.front().time_s, approach[1], kAllJointsMask);
  std::vector<NativeTrajectoryWaypoint> front;
  front.reserve(approach_waypoints);
  for (std::size_t i = 0; i < approach_waypoints; ++i) {
    // Only the approach's first waypoint pins velocities and accelerations to zero; its inner
    // waypoints use mask 0 and leave them free.
    front.push_back(resting_waypoint(timed.times[i], timed.points[i], i == 0 ? kAllJointsMask : 0));
  }
  // The approach waypoints go in front of the shifted path, keeping their order.
  waypoints.insert(waypoints.begin(), std::make_move_iterator(front.begin()),
                   std::make_move_iterator(front.end()));

  request.approach_segment_count = static_cast<std::uint32_t>(approach_waypoints);
  request.approach_time_s = approach_time;
  request.estimated_completion_s = total;
  plan.total_duration_s = total;
  // A second check, at the requested start pose, separate from the plan's final arrival check.
  request.approach_arrival_check =
      pose_convergence_check(resources, side, start_pose, kPoseArrivalPosition,
                             kPoseArrivalOrientation, "Cartesian approach start");
}

}  // namespace cartesian
}  // namespace tessimor
