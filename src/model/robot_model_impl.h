#pragma once

// Private state of tessimor::RobotModel. Includes Pinocchio: only the model's own sources may
// include this header.

#include <Eigen/Core>
#include <array>
#include <memory>
#include <pinocchio/multibody.hpp>
#include <string>

#include "model/robot_model.h"
#include "model/work_data_pool.h"

namespace tessimor {

/// Checks one caller array: throws std::invalid_argument "<name> is null" for a null pointer and
/// "<name> has incorrect element count" unless `count` equals `expected`.
void require_output(void const* pointer, unsigned count, unsigned expected, char const* name);

struct RobotModel::Impl {
  /// Builds the finished model; see the public constructors. `tcp` selects the "-tcp" frame
  /// name, else `tool0` selects "-tool0", else "-link7".
  Impl(std::string product_id, unsigned side, std::array<double, 6> const& tcp_offset, bool tool0,
       bool tcp);

  /// Checks one 7-value input (null, count, finiteness in index order) and copies it.
  Eigen::VectorXd vector(double const* values, unsigned count, char const* name) const;

  /// Work data for one checked query on the calling thread, held until the lease ends.
  WorkDataPool::Lease lease_work() const { return work_pool.lease(model); }

  std::string product_id;
  unsigned side = 0;
  std::string side_prefix;
  pinocchio::Model model;
  /// Work data of gravity_realtime() only; every other query leases its own from work_pool.
  std::unique_ptr<pinocchio::Data> realtime_data;
  /// Work data of every other query, one block per call running at a time.
  mutable WorkDataPool work_pool;
  pinocchio::JointIndex last_joint_index = 0;
  pinocchio::FrameIndex tool_frame_index = 0;
  Eigen::Matrix3d tool_rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d tool_translation = Eigen::Vector3d::Zero();
  bool tool0 = false;
  std::string tool_frame_name;
};

}  // namespace tessimor
