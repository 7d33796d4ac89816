/*
 * Checks that a Cartesian motion can begin from the current planned reference and that a host
 * start pose agrees with that reference. The reference check looks at how the reference was
 * produced and whether its vectors are complete. The start-pose check takes the side's seven
 * joints out of the 14 reference positions and runs forward kinematics on a model built for the
 * call. It then compares the result with the start pose as a translation distance and as the angle
 * between the two rotations. The convenience overloads supply the default tool offset or build the
 * rotation from roll, pitch and yaw, then call the main check.
 */
#include "product/product_cartesian_validation.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "model/robot_model.h"
#include "product/product_cartesian_pose.h"
#include "product/vesko_tables.h"
#include "runtime/number_text.h"

namespace tessimor {

namespace cartesian {

void require_cartesian_reference(NativeTrajectorySample const& reference, char const* label) {
  std::uint32_t const operation = reference.operation;
  // The operation is only checked for a reference taken from a motion. A reference with
  // from_motion false passes whatever its operation field holds.
  if (reference.from_motion && operation != TESSIMOR_OPERATION_MOVE_POSE &&
      operation != TESSIMOR_OPERATION_MOVE_LINEAR &&
      operation != TESSIMOR_OPERATION_MOVE_CIRCULAR) {
    throw std::runtime_error(std::string(label) +
                             " cannot follow the current planned Runtime operation");
  }
  if (reference.positions.size() != kVeskoArmJoints ||
      reference.velocities.size() != kVeskoArmJoints ||
      reference.accelerations.size() != kVeskoArmJoints) {
    throw std::runtime_error(std::string(label) + " requires a complete current planned reference");
  }
}

std::array<double, 7> side_positions(std::vector<float> const& positions, unsigned side) {
  std::array<double, 7> q{};
  // Side 0 reads the first kVeskoJointsPerArm entries and side 1 the next block. The index is not
  // checked, so callers must pass side 0 or 1 and a full 14-entry vector.
  for (std::size_t j = 0; j < q.size(); ++j) q[j] = positions[kVeskoJointsPerArm * side + j];
  return q;
}

}  // namespace cartesian

void validate_cartesian_start_pose(std::array<float, 6> const& tcp_offset, unsigned side,
                                   NativeTrajectorySample const& reference,
                                   TessimorRobotPose const& start_pose, char const* name) {
  if (side > 1) throw std::invalid_argument("Cartesian motion side must be LEFT(0) or RIGHT(1)");
  if (name == nullptr || *name == '\0') {
    throw std::invalid_argument("Cartesian motion name is empty");
  }
  // Only positions are needed for forward kinematics, so velocities and accelerations are not
  // required here, unlike in require_cartesian_reference.
  if (reference.positions.size() != kVeskoArmJoints) {
    throw std::runtime_error(std::string(name) + " requires a complete current planned reference");
  }
  RobotModel const model(kVeskoProductId, side, tcp_offset);
  std::array<double, 7> const q = cartesian::side_positions(reference.positions, side);
  TessimorRobotPose planned = cartesian::empty_robot_pose();
  model.fk(q.data(), 7, &planned);

  double const position_error = std::hypot(planned.position[0] - start_pose.position[0],
                                           planned.position[1] - start_pose.position[1],
                                           planned.position[2] - start_pose.position[2]);
  cartesian::Quaternion const start = cartesian::quaternion_from_rotation(start_pose);
  cartesian::Quaternion const at_reference = cartesian::quaternion_from_rotation(planned);
  // A quaternion and its negation describe the same rotation, so the absolute dot product is used
  // and the angle between the rotations is 2·acos|dot|. For example, |dot| = 0.9998 gives about
  // 0.04 rad, which exceeds the 0.035 tolerance. Rounding can push c slightly above 1, where acos
  // would return NaN, so that case counts as zero error.
  double const c = std::abs(cartesian::quaternion_dot(start, at_reference));
  double const orientation_error = c > 1.0 ? 0.0 : 2.0 * std::acos(c);
  // Both bounds are inclusive. A NaN error fails its comparison, so it falls through to the throw.
  if (position_error <= kStartPositionTolerance &&
      orientation_error <= kStartOrientationTolerance) {
    return;
  }
  // The message must contain kStartPoseMismatch verbatim because plan builders recognise a
  // mismatch by that text. The tolerance values in the message are literals and must be kept in
  // step with the constants.
  throw std::invalid_argument(std::string(name) + " " + kStartPoseMismatch +
                              ": position_error=" + stream_number(position_error) +
                              " m, orientation_error=" + stream_number(orientation_error) +
                              " rad, tolerances=[position<=0.005, orientation<=0.035]");
}

void validate_cartesian_start_pose(bool with_grippers, unsigned side,
                                   NativeTrajectorySample const& reference,
                                   TessimorRobotPose const& start_pose, char const* name) {
  validate_cartesian_start_pose(default_vesko_tcp_offset(with_grippers), side, reference,
                                start_pose, name);
}

void validate_cartesian_start_pose(bool with_grippers, unsigned side,
                                   NativeTrajectorySample const& reference, float const* start_pose,
                                   char const* name) {
  cartesian::require_six_float_pose(start_pose, "start_pose");
  TessimorRobotPose pose = cartesian::empty_robot_pose();
  for (int i = 0; i < 3; ++i) pose.position[i] = static_cast<double>(start_pose[i]);
  // The float arguments select the float overloads of cos and sin, so the rotation is built from
  // single-precision trigonometry.
  auto const trig = [](float angle) { return cartesian::CosSin{std::cos(angle), std::sin(angle)}; };
  cartesian::set_rpy_rotation(pose, trig(start_pose[3]), trig(start_pose[4]), trig(start_pose[5]));
  validate_cartesian_start_pose(with_grippers, side, reference, pose, name);
}

}  // namespace tessimor
