#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tessimor_runtime.h"

namespace tessimor {

/// Judges arrival from the motion's joint positions (logical rad, joint order); may fill a reason.
using ArrivalCheck = std::function<bool(std::span<const float> positions, std::string& reason)>;

/// One joint of a trajectory request. Logical values are the arm's own joint frame; native value =
/// logical value x `direction` (x the scale factor for velocity and torque).
struct NativeTrajectoryJoint {
  std::string name;                           ///< motor role used in messages
  void* motor = nullptr;                      ///< arm motor handle
  float direction = 1.0F;                     ///< +1 or -1, logical to motor sign
  float command_velocity_scale = 1.0F;        ///< logical to native velocity
  float feedback_velocity_scale = 1.0F;       ///< native feedback to logical velocity
  float torque_scale = 1.0F;                  ///< logical to native torque
  float lower = 0.0F;                         ///< rad
  float upper = 0.0F;                         ///< rad
  float max_velocity = 0.0F;                  ///< rad/s
  float max_acceleration = 0.0F;              ///< rad/s^2
  float max_torque = 0.0F;                    ///< N*m
  float kp = 0.0F;                            ///< MIT stiffness
  float kd = 0.0F;                            ///< MIT damping
  float feedforward_torque = 0.0F;            ///< N*m
  float pv_velocity_limit = 0.0F;             ///< rad/s
  float pv_final_hold_velocity_limit = 0.0F;  ///< rad/s, sent while the end of the motion is held
};

/// One knot of a trajectory request (logical values).
struct NativeTrajectoryWaypoint {
  double time_s = 0.0;
  std::vector<float> positions;
  std::vector<float> velocities;
  std::vector<float> accelerations;
  std::uint32_t velocity_mask = 0;      ///< bit i: velocity of joint i is given
  std::uint32_t acceleration_mask = 0;  ///< bit i: acceleration of joint i is given
};

/// One joint-space trajectory for the motion queue; consumed by `start_trajectory`.
struct NativeTrajectoryRequest {
  std::uint32_t control_mode = TESSIMOR_CONTROL_MODE_PV;
  std::uint32_t operation = 0;       ///< TessimorRuntimeOperation of the motion
  std::uint32_t execution_kind = 0;  ///< 1 = TrajectoryPv, otherwise quintic
  float pv_velocity = 0.0F;          ///< rad/s
  float pv_acceleration = 0.0F;      ///< rad/s^2
  float pv_velocity_cap = 0.0F;      ///< rad/s
  bool allow_out_of_limit_start = false;
  std::uint32_t approach_segment_count = 0;
  double approach_time_s = 0.0;           ///< 0 = not given
  double estimated_completion_s = 0.0;    ///< not above 0 = the duration
  std::uint32_t tracking_joint_mask = 0;  ///< 0 = all joints
  std::vector<NativeTrajectoryJoint> joints;
  std::vector<NativeTrajectoryWaypoint> waypoints;
  ArrivalCheck approach_arrival_check;
  ArrivalCheck final_arrival_check;
};

/// Planned reference of the arms, in the joint order of the motion it belongs to.
struct NativeTrajectorySample {
  /// The reference is a motion's plan (its id and operation are set); false for a reference read
  /// from the arm command, which is just as good, and for no reference at all (empty lists).
  bool from_motion = false;
  std::uint64_t motion_id = 0;
  std::uint32_t operation = 0;
  std::vector<float> positions;      ///< rad
  std::vector<float> velocities;     ///< rad/s
  std::vector<float> accelerations;  ///< rad/s^2
};

}  // namespace tessimor
