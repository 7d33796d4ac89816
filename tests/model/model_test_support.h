/*
 * Inline helpers shared by the robot-model tests, all fixed at seven joints. They supply the
 * product name, an empty pose stamped with its size, and value-returning wrappers around forward
 * kinematics and the info query. They also provide random joint vectors inside the position limits
 * and a squared joint-space distance.
 */
#pragma once

// Small helpers shared by the robot-model tests.

#include <array>
#include <random>

#include "model/robot_model.h"
#include "tessimor_runtime.h"

namespace tessimor::test {

using Joints = std::array<double, 7>;

inline constexpr char kProduct[] = "vesko_v1_0";

// Zero-fills the pose and stamps struct_size; the IK tests show that a pose with a wrong size is
// refused.
inline TessimorRobotPose empty_pose() {
  TessimorRobotPose pose{};
  pose.struct_size = sizeof(TessimorRobotPose);
  return pose;
}

inline TessimorRobotPose fk(RobotModel const& model, Joints const& q) {
  TessimorRobotPose pose = empty_pose();
  model.fk(q.data(), 7, &pose);
  return pose;
}

// Stamps struct_size before the query fills the info struct.
inline TessimorRobotModelInfo info_of(RobotModel const& model) {
  TessimorRobotModelInfo info{};
  info.struct_size = sizeof(info);
  model.get_info(&info);
  return info;
}

/// Uniform joint vector within the model's position limits, shrunk by `margin` rad at each end.
inline Joints random_joints(RobotModel const& model, std::mt19937_64& random, double margin = 0) {
  TessimorRobotModelInfo const info = info_of(model);
  Joints q{};
  for (std::size_t j = 0; j < 7; ++j) {
    // margin must be no more than half of each range, so the lower bound of the distribution stays
    // at or below the upper bound.
    std::uniform_real_distribution<double> range(info.lower_limits[j] + margin,
                                                 info.upper_limits[j] - margin);
    q[j] = range(random);
  }
  return q;
}

// Omits the square root; callers compare against squared thresholds such as 0.05².
inline double squared_distance(Joints const& a, Joints const& b) {
  double sum = 0;
  for (std::size_t j = 0; j < 7; ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
  return sum;
}

}  // namespace tessimor::test
