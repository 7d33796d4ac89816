#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/native_trajectory.h"

namespace tessimor {

/// One polynomial piece of a motion between two waypoints. Position of joint j at normalised time
/// s in [0, 1] is sum(coefficients[j][k] * s^k) rad; velocity is its derivative / `duration_s`.
struct TrajectorySegment {
  double start_s = 0.0;                             ///< plan time of the segment's start
  double duration_s = 0.0;                          ///< > 0
  std::vector<std::array<double, 6>> coefficients;  ///< per joint, in the motion's joint order
};

/// One motion of the motion queue: its plan, clock, Cartesian tracking and arrival state. Times on
/// the steady clock; the epoch means "not set". Copyable; a move leaves the source's sequences,
/// callables and texts empty.
struct TrajectoryControl {
  using TimePoint = std::chrono::steady_clock::time_point;

  std::uint32_t state = TESSIMOR_MOTION_STATE_NONE;  ///< TessimorMotionState
  std::uint64_t id = 0;
  std::uint32_t waypoint_count = 0;
  std::uint32_t segment_index = 0;
  double elapsed_s = 0.0;
  double estimated_completion_s = 0.0;
  double duration_s = 0.0;
  double approach_end_s = 0.0;
  double estimated_approach_s = 0.0;
  TimePoint start_time{};
  TimePoint last_cycle_time{};
  TimePoint tracking_pause_since{};
  TimePoint arrival_started_at{};
  TimePoint settle_started_at{};
  TimePoint unstable_since{};
  std::uint32_t operation = 0;
  std::uint32_t execution_kind = 0;
  float pv_velocity = 0.0F;
  float pv_acceleration = 0.0F;
  float pv_velocity_cap = 0.0F;
  std::uint32_t approach_segment_count = 0;
  std::uint32_t tracking_joint_mask = 0;
  bool approach_complete = true;
  std::vector<NativeTrajectoryJoint> joints;
  std::vector<TrajectorySegment> segments;
  ArrivalCheck approach_arrival_check;
  ArrivalCheck final_arrival_check;
  std::vector<std::uint64_t> feedback_counts;
  std::vector<float> hold_min_positions;
  std::vector<float> hold_max_positions;
  std::uint32_t stable_samples = 0;
  bool arrival_evaluated = false;
  bool stationary_hold = false;
  bool settling_hold = false;
  std::uint32_t arrived_joint_mask = 0;
  float tracking_time_scale = 1.0F;
  float tracking_position_error = 0.0F;
  bool tracking_error_valid = false;
  double last_sent_time_s = 0.0;
  std::vector<float> last_sent_positions;
  TimePoint pv_reference_time{};
  std::vector<float> pv_reference_positions;
  std::vector<float> pv_reference_velocities;
  std::vector<float> pv_sent_positions;
  std::string tracking_error_joint;
  std::string message;
};

/// One joint of an arrival evaluation, copied from the active motion so that its feedback can be
/// judged without the state mutex.
struct ArrivalJoint {
  NativeTrajectoryJoint joint;  ///< the motion's joint (name, motor, scale factors, limits)
  float target = 0.0F;          ///< rad, logical: the end of the judged segment
  bool powered_off = false;     ///< switched off by motor power; not judged
  std::string label;            ///< name in messages: the joint's name, else its motor's role
};

}  // namespace tessimor
