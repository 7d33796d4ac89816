#pragma once

// Planning fixture of the Cartesian tests: product resources filled by the same code that
// product creation uses (both arm models and tool offsets, no controllers), a planned reference
// at a comfortable pose of both arms, and pose helpers.

#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "product/product_cartesian_pose.h"
#include "product/vesko_resources.h"
#include "runtime/native_trajectory.h"

namespace tessimor::test {

using ArmJoints = std::array<double, 7>;
using BothArms = std::array<float, 14>;

/// Joint angles (rad) of both arms away from limits and singularities.
inline constexpr BothArms kHome = {0.1F,  0.5F,  0.1F, 1.2F, 0.1F, 0.3F,  0.1F,
                                   -0.1F, -0.5F, 0.1F, 1.2F, 0.1F, -0.3F, 0.1F};

/// A planned reference at rest at `positions`, not taken from a motion.
inline NativeTrajectorySample reference_at(BothArms const& positions) {
  NativeTrajectorySample reference;
  reference.positions.assign(positions.begin(), positions.end());
  reference.velocities.assign(14, 0.0F);
  reference.accelerations.assign(14, 0.0F);
  return reference;
}

/// The seven angles of `side` in `positions`, widened.
inline ArmJoints arm_of(BothArms const& positions, unsigned side) {
  ArmJoints q{};
  for (std::size_t j = 0; j < 7; ++j) q[j] = positions[7 * side + j];
  return q;
}

/// x, y, z, roll, pitch, yaw of a pose, for the six-float inputs of the planners.
inline std::array<float, 6> pose_floats(TessimorRobotPose const& pose) {
  double const* r = pose.rotation;
  return {static_cast<float>(pose.position[0]), static_cast<float>(pose.position[1]),
          static_cast<float>(pose.position[2]), static_cast<float>(std::atan2(r[7], r[8])),
          static_cast<float>(-std::asin(r[6])), static_cast<float>(std::atan2(r[3], r[0]))};
}

/// `values` with `delta` added entry by entry.
inline std::array<float, 6> shifted(std::array<float, 6> values,
                                    std::array<float, 6> const& delta) {
  for (std::size_t i = 0; i < 6; ++i) values[i] += delta[i];
  return values;
}

struct PlanningFixture {
  std::unique_ptr<VeskoRuntimeResources> resources = make_vesko_resources(false);
  NativeTrajectorySample reference = reference_at(kHome);

  /// Tool pose of `side` at `q` with the side's shared model.
  TessimorRobotPose tool_pose(unsigned side, ArmJoints const& q) const {
    TessimorRobotPose pose = cartesian::empty_robot_pose();
    std::lock_guard lock(resources->model_mutexes[side]);
    resources->models[side]->fk(q.data(), 7, &pose);
    return pose;
  }

  /// Tool pose of `side` at the reference, as six floats.
  std::array<float, 6> reference_floats(unsigned side) const {
    std::vector<float> const& p = reference.positions;
    BothArms positions{};
    std::copy(p.begin(), p.end(), positions.begin());
    return pose_floats(tool_pose(side, arm_of(positions, side)));
  }
};

}  // namespace tessimor::test
