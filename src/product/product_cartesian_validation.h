#pragma once

// Checks at the start of every Cartesian plan: the planned reference may be followed by a
// Cartesian motion, and a start pose given by the host matches the reference's tool pose.
// Reentrant: no state, no lock.

#include <array>

#include "runtime/native_trajectory.h"
#include "tessimor_runtime.h"

namespace tessimor {

/// Position (m) and orientation (rad) tolerance of a start pose against the planned pose, both
/// inclusive.
inline constexpr double kStartPositionTolerance = 0.005;
inline constexpr double kStartOrientationTolerance = 0.035;

/// Text by which a start pose that misses the planned pose is recognised: the plan builders then
/// plan from the start pose's own IK branches with an approach in front.
inline constexpr char kStartPoseMismatch[] = "start_pose does not match current planned pose";

/// Compares `start_pose` (position and rotation) with the tool pose of `side`'s seven reference
/// positions under `tcp_offset` (x, y, z m; roll, pitch, yaw rad); returns when both errors are
/// within the tolerances. Builds a model of its own.
/// @throw std::invalid_argument "Cartesian motion side must be LEFT(0) or RIGHT(1)", "Cartesian
/// motion name is empty", "Cartesian orientation is invalid", or `name` + " start_pose does not
/// match current planned pose: position_error=… m, orientation_error=… rad, tolerances=[…]".
/// @throw std::runtime_error `name` + " requires a complete current planned reference" unless
/// the reference holds 14 positions.
void validate_cartesian_start_pose(std::array<float, 6> const& tcp_offset, unsigned side,
                                   NativeTrajectorySample const& reference,
                                   TessimorRobotPose const& start_pose, char const* name);

/// The same check under the product's default tool offset with or without grippers.
void validate_cartesian_start_pose(bool with_grippers, unsigned side,
                                   NativeTrajectorySample const& reference,
                                   TessimorRobotPose const& start_pose, char const* name);

/// The same check for a six-float start pose x, y, z (m), roll, pitch, yaw (rad), whose rotation
/// takes the angles' sines and cosines in single precision.
/// @throw std::invalid_argument "start_pose is null" or "start_pose contains NaN or Inf" first.
void validate_cartesian_start_pose(bool with_grippers, unsigned side,
                                   NativeTrajectorySample const& reference, float const* start_pose,
                                   char const* name);

namespace cartesian {

/// Returns when a Cartesian motion may start from `reference`: not taken from a motion other
/// than a pose, linear or circular move, and holding 14 positions, velocities and accelerations.
/// @throw std::runtime_error `label` + " cannot follow the current planned Runtime operation" or
/// `label` + " requires a complete current planned reference".
void require_cartesian_reference(NativeTrajectorySample const& reference, char const* label);

/// Seven joint positions of `side` in a 14-joint vector, widened to double.
std::array<double, 7> side_positions(std::vector<float> const& positions, unsigned side);

}  // namespace cartesian
}  // namespace tessimor
