// Validation of a trajectory request, its segments, and the start or queueing of the motion.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/runtime_trajectory_segments.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// This bound matches the 32-bit joint masks.
constexpr std::size_t kMaxJoints = 32;
constexpr std::size_t kMaxWaypoints = 30000;
constexpr std::size_t kMotionQueueCapacity = 64;
constexpr double kMaxDurationS = 3600.0;
constexpr double kTimeSlackS = 1e-6;
// This slack stops rounding in positions from being taken as a move further out of limits.
constexpr double kRecoverySlack = 1e-6;  // rad

// Rejects NaN, infinities, zero and negative values.
bool finite_positive(float value) { return SafetyRuntime::finite(value) && value > 0.0F; }

// Faults in a request's content become `invalid_argument`, while runtime-state conflicts raise
// `runtime_error`.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// The per-joint checks of a request, in the order its messages are reported.
void check_joint(const NativeTrajectoryRequest& request, const NativeTrajectoryJoint& joint,
                 bool arm_motor, bool repeated) {
  const std::string name = joint_role(joint);
  // Every basic joint fault shares one message naming only the joint; a motor outside the arm or
  // used twice fails here as well.
  const bool valid =
      joint.motor != nullptr && arm_motor && !repeated && SafetyRuntime::finite(joint.direction) &&
      std::fabs(joint.direction) == 1.0F && finite_positive(joint.command_velocity_scale) &&
      finite_positive(joint.feedback_velocity_scale) && finite_positive(joint.torque_scale) &&
      SafetyRuntime::finite(joint.lower) && SafetyRuntime::finite(joint.upper) &&
      joint.lower < joint.upper && finite_positive(joint.max_velocity) &&
      finite_positive(joint.max_acceleration) && finite_positive(joint.max_torque);
  if (!valid) refuse("trajectory contains invalid joint configuration for " + name);
  // In PV mode, the PV limit must not exceed the maximum velocity, and the final-hold limit must
  // lie in [0, PV limit].
  if (request.control_mode == TESSIMOR_CONTROL_MODE_PV) {
    if (!finite_positive(joint.pv_velocity_limit) || joint.pv_velocity_limit > joint.max_velocity) {
      refuse("trajectory contains invalid PV velocity limit for " + name);
    }
    if (!SafetyRuntime::finite(joint.pv_final_hold_velocity_limit) ||
        joint.pv_final_hold_velocity_limit < 0.0F ||
        joint.pv_final_hold_velocity_limit > joint.pv_velocity_limit) {
      refuse("trajectory contains invalid PV final-hold velocity limit for " + name);
    }
    // Execution kind 1 is the linear PV execution, whose request-wide PV limits must fit every
    // joint.
    if (request.execution_kind == 1 && (request.pv_velocity > joint.max_velocity ||
                                        request.pv_acceleration > joint.max_acceleration ||
                                        request.pv_velocity_cap > joint.max_velocity)) {
      refuse("trajectory PV limits exceed product limits for " + name);
    }
  } else {
    // Outside PV mode, MIT gains must satisfy kp in [0, 500] and kd in [0, 5], with |feedforward|
    // no more than the joint's maximum torque.
    const bool valid_mit = SafetyRuntime::finite(joint.kp) && joint.kp >= 0.0F &&
                           joint.kp <= 500.0F && SafetyRuntime::finite(joint.kd) &&
                           joint.kd >= 0.0F && joint.kd <= 5.0F &&
                           SafetyRuntime::finite(joint.feedforward_torque) &&
                           std::fabs(joint.feedforward_torque) <= joint.max_torque;
    if (!valid_mit) refuse("trajectory contains invalid MIT configuration for " + name);
  }
}

std::string limits_text(const NativeTrajectoryJoint& joint) {
  return " rad, allowed=[" + stream_number(joint.lower) + ", " + stream_number(joint.upper) +
         "] rad";
}

// Per joint: where an out-of-limit start began and whether the joint has come back inside.
struct OutOfLimitStart {
  std::int8_t direction = 0;  // +1 started below the lower limit, -1 above the upper, 0 inside
  // Position at the first waypoint, used in messages.
  float start = 0.0F;
  // Position at the previous waypoint, used to judge whether the joint keeps moving back toward
  // its limits.
  float previous = 0.0F;
  // Once true, the out-of-limit exemption is spent, and leaving the limits again is refused.
  bool been_inside = false;
};

// Fills `starts` with one record per joint; the caller has already ensured at least two waypoints.
void check_waypoints(const NativeTrajectoryRequest& request, std::vector<OutOfLimitStart>& starts) {
  const std::vector<NativeTrajectoryWaypoint>& waypoints = request.waypoints;
  const std::size_t n = request.joints.size();
  const std::uint32_t mask = all_joints_mask(n);
  if (!std::isfinite(waypoints.front().time_s) || waypoints.front().time_s < 0.0) {
    refuse("trajectory first timestamp must be finite and non-negative");
  }
  for (std::size_t k = 0; k < waypoints.size(); ++k) {
    const NativeTrajectoryWaypoint& waypoint = waypoints[k];
    if (!std::isfinite(waypoint.time_s) ||
        (k > 0 && !(waypoint.time_s > waypoints[k - 1].time_s))) {
      refuse("trajectory timestamps must be finite and strictly increasing");
    }
    // Bits above the joint count are rejected.
    if ((waypoint.velocity_mask & ~mask) != 0 || (waypoint.acceleration_mask & ~mask) != 0) {
      refuse("trajectory derivative mask contains an unknown joint bit");
    }
    if (waypoint.positions.size() != n || waypoint.velocities.size() != n ||
        waypoint.accelerations.size() != n) {
      refuse("trajectory waypoint does not match the arm joint count");
    }
    const bool last = k + 1 == waypoints.size();
    const std::string label = k == 0 ? std::string("trajectory start waypoint")
                              : last ? std::string("trajectory target waypoint")
                                     : "trajectory waypoint " + std::to_string(k + 1);
    for (std::size_t i = 0; i < n; ++i) {
      const NativeTrajectoryJoint& joint = request.joints[i];
      const std::string name = joint_role(joint);
      const float position = waypoint.positions[i];
      if (!SafetyRuntime::finite(position)) {
        refuse(label + " contains a non-finite position for " + name);
      }
      OutOfLimitStart& start = starts[i];
      const bool below = position < joint.lower;
      const bool outside = below || position > joint.upper;
      const std::string exceeds = label + " exceeds product position limits: " + name +
                                  " position=" + stream_number(position) + limits_text(joint);
      // Only the first waypoint may be outside, and only with `allow_out_of_limit_start`; its side
      // is recorded.
      if (k == 0) {
        if (outside) {
          if (!request.allow_out_of_limit_start) refuse(exceeds);
          start.direction = below ? 1 : -1;
          start.start = position;
        }
      } else if (!outside) {
        if (start.direction != 0) start.been_inside = true;
      } else {
        // A joint that started outside may stay out only on its way back, never moving further
        // out, and must be inside by the last waypoint.
        const bool returning = start.direction > 0 ? position >= start.previous - kRecoverySlack
                                                   : position <= start.previous + kRecoverySlack;
        const bool recovering = request.allow_out_of_limit_start && start.direction != 0 &&
                                !start.been_inside && !last && returning;
        if (!recovering) {
          // A joint that started inside and then leaves gets the plain limit message.
          if (start.direction == 0) refuse(exceeds);
          refuse(label + " cannot recover an out-of-limit start: " + name + " position=" +
                 stream_number(position) + " rad, start_position=" + stream_number(start.start) +
                 " rad, previous_position=" + stream_number(start.previous) + limits_text(joint));
        }
      }
      // This is updated for every waypoint, the first included, before the derivative checks.
      start.previous = position;
      // Only derivatives flagged in the masks are validated; unflagged ones are filled in later.
      if (joint_bit(waypoint.velocity_mask, i) &&
          (!SafetyRuntime::finite(waypoint.velocities[i]) ||
           std::fabs(waypoint.velocities[i]) > joint.max_velocity)) {
        refuse(label + " velocity is invalid for " + name);
      }
      if (joint_bit(waypoint.acceleration_mask, i) &&
          (!SafetyRuntime::finite(waypoint.accelerations[i]) ||
           std::fabs(waypoint.accelerations[i]) > joint.max_acceleration)) {
        refuse(label + " acceleration is invalid for " + name);
      }
    }
  }
}

// Velocities and accelerations a quintic plan leaves unspecified: rest at both ends, central
// differences in between.
void derive_missing_derivatives(std::vector<NativeTrajectoryWaypoint>& waypoints,
                                std::size_t joints) {
  // The caller ensures at least two waypoints, so `last` is at least 1.
  const std::size_t last = waypoints.size() - 1;
  for (std::size_t i = 0; i < joints; ++i) {
    for (std::size_t j = 0; j <= last; ++j) {
      NativeTrajectoryWaypoint& waypoint = waypoints[j];
      const bool velocity_given = joint_bit(waypoint.velocity_mask, i);
      const bool acceleration_given = joint_bit(waypoint.acceleration_mask, i);
      if (velocity_given && acceleration_given) continue;
      double velocity = 0.0;
      double acceleration = 0.0;
      // Endpoints get zero derivatives. For example, times 0, 1, 3 with positions 0, 1, 5 give an
      // interior v = 5/3 and a = 2·(2−1)/3 ≈ 0.667.
      if (j > 0 && j < last) {
        const double t0 = waypoints[j - 1].time_s;
        const double t1 = waypoint.time_s;
        const double t2 = waypoints[j + 1].time_s;
        const double p0 = waypoints[j - 1].positions[i];
        const double p1 = waypoint.positions[i];
        const double p2 = waypoints[j + 1].positions[i];
        velocity = (p2 - p0) / (t2 - t0);
        acceleration = 2.0 * ((p2 - p1) / (t2 - t1) - (p1 - p0) / (t1 - t0)) / (t2 - t0);
      }
      if (!velocity_given) waypoint.velocities[i] = static_cast<float>(velocity);
      if (!acceleration_given) waypoint.accelerations[i] = static_cast<float>(acceleration);
    }
  }
}

// Segments run over s = t/T, so physical velocities are scaled by T and accelerations by T².
std::vector<SegmentCoefficients> segment_coefficients(const NativeTrajectoryWaypoint& from,
                                                      const NativeTrajectoryWaypoint& to,
                                                      double duration_s, bool linear) {
  const std::size_t n = from.positions.size();
  std::vector<SegmentCoefficients> coefficients(n);
  const double t = duration_s;
  for (std::size_t i = 0; i < n; ++i) {
    const double p0 = from.positions[i];
    const double p1 = to.positions[i];
    if (linear) {
      // Linear segments interpolate positions straight and ignore waypoint derivatives.
      coefficients[i] = {p0, p1 - p0, 0.0, 0.0, 0.0, 0.0};
      continue;
    }
    // c1 and c2 are the start's Taylor terms. d, dv and da are what remains to reach the target's
    // position, scaled velocity and scaled acceleration. From rest at 0 to rest at 1, they are 0,
    // 0, 1, 0, 0.
    const double c1 = static_cast<double>(from.velocities[i]) * t;
    const double c2 = static_cast<double>(from.accelerations[i]) * t * t / 2.0;
    const double d = p1 - (p0 + c1 + c2);
    const double dv = static_cast<double>(to.velocities[i]) * t - (c1 + 2.0 * c2);
    const double da = static_cast<double>(to.accelerations[i]) * t * t - 2.0 * c2;
    coefficients[i] = quintic_coefficients(p0, c1, c2, d, dv, da);
  }
  return coefficients;
}

}  // namespace

// Runs under `state_mutex_` twice per start, before and after the feedback reads; a changed
// planning token means another command intervened.
void SafetyRuntime::check_trajectory_admission_locked(const NativeTrajectoryRequest& request,
                                                      bool queued, std::uint64_t planning_token,
                                                      bool recheck) const {
  if (planning_token != active_planning_token_) {
    throw std::runtime_error("Runtime state changed while planning the trajectory");
  }
  require_state_for_command(false, queued, planning_token);
  if (follow_active_) {
    throw std::runtime_error("trajectory cannot replace active bimanual ordinary control");
  }
  // The degraded refusal applies only on the first pass.
  if (!recheck && state_ == TESSIMOR_RUNTIME_STATE_DEGRADED) {
    throw std::runtime_error("cannot start a trajectory while Runtime is degraded");
  }
  if (request.control_mode != control_mode_) {
    throw std::runtime_error(recheck ? "Runtime state changed while starting trajectory"
                                     : "trajectory mode does not match the active Runtime mode");
  }
  // Capacity counts only for queued requests.
  if (queued && motion_queue_.size() >= kMotionQueueCapacity) {
    throw std::runtime_error("motion queue is full");
  }
}

// Takes the request by value, so its waypoints can be rebased in place and its joints moved into
// the control.
std::uint64_t SafetyRuntime::start_trajectory(NativeTrajectoryRequest request,
                                              const std::unique_lock<std::mutex>& transaction,
                                              bool queued, std::uint64_t planning_token) {
  // The request's own content.
  const bool pv_mode = request.control_mode == TESSIMOR_CONTROL_MODE_PV;
  if (!pv_mode && request.control_mode != TESSIMOR_CONTROL_MODE_MIT) {
    refuse("trajectory control mode is invalid");
  }
  const bool linear = request.execution_kind == 1;
  if (linear) {
    if (!pv_mode) refuse("TrajectoryPv execution requires PV motor mode");
    if (!finite_positive(request.pv_velocity) || !finite_positive(request.pv_acceleration) ||
        !finite_positive(request.pv_velocity_cap)) {
      refuse("trajectory PV requires positive finite PV motion limits");
    }
  }
  const std::size_t n = request.joints.size();
  // At most 32 joints, matching the width of the joint masks.
  if (n < 1 || n > kMaxJoints) refuse("trajectory joint count is invalid");
  const std::size_t waypoint_count = request.waypoints.size();
  if (waypoint_count < 2 || waypoint_count > kMaxWaypoints) {
    refuse("trajectory waypoint count is below 2 or exceeds native capacity");
  }
  // There is one segment fewer than waypoints, so the approach count must be at most the segment
  // count.
  if (request.approach_segment_count >= waypoint_count) {
    refuse("trajectory approach segment count is invalid");
  }
  std::vector<void*> arm_motors;
  for (const MotorRecord& record : motors_) {
    if (record.descriptor.gripper == 0) arm_motors.push_back(record.descriptor.handle);
  }
  // With the membership and repetition checks in `check_joint`, the joints must be exactly the
  // non-gripper motors, in any order.
  if (arm_motors.empty() || arm_motors.size() != n) {
    refuse("trajectory must cover the complete fixed arm layout");
  }
  for (std::size_t i = 0; i < n; ++i) {
    const NativeTrajectoryJoint& joint = request.joints[i];
    const bool arm_motor =
        std::find(arm_motors.begin(), arm_motors.end(), joint.motor) != arm_motors.end();
    const bool repeated =
        std::any_of(request.joints.begin(), request.joints.begin() + i,
                    [&](const auto& other) { return other.motor == joint.motor; });
    check_joint(request, joint, arm_motor, repeated);
  }

  // Waypoints and the out-of-limit start rule.
  std::vector<OutOfLimitStart> starts(n);
  check_waypoints(request, starts);
  // Directions are copied into the form `validate_segment_extrema` takes.
  std::vector<std::int8_t> start_directions(n);
  for (std::size_t i = 0; i < n; ++i) start_directions[i] = starts[i].direction;

  // Times, rebased to the first waypoint.
  std::vector<NativeTrajectoryWaypoint>& waypoints = request.waypoints;
  // For example, times 5, 6, 8 become 0, 1, 3, giving a duration of 3 s.
  const double origin = waypoints.front().time_s;
  for (NativeTrajectoryWaypoint& waypoint : waypoints) waypoint.time_s -= origin;
  const double duration_s = waypoints.back().time_s;
  if (!std::isfinite(duration_s) || duration_s <= 0.0 || duration_s > kMaxDurationS) {
    refuse("trajectory duration must be positive and no greater than one hour");
  }
  // The estimate defaults to the duration and may be up to `kTimeSlackS` shorter than it.
  double estimated_completion_s = duration_s;
  if (request.estimated_completion_s > 0.0) {
    estimated_completion_s = request.estimated_completion_s;
    if (!std::isfinite(estimated_completion_s) ||
        estimated_completion_s < duration_s - kTimeSlackS ||
        estimated_completion_s > kMaxDurationS) {
      refuse(
          "trajectory estimated completion time must be finite, no earlier than the last "
          "reference, and no greater than one hour");
    }
  }
  // An approach time of 0 means none is given.
  if (request.approach_time_s != 0.0 &&
      (!std::isfinite(request.approach_time_s) || request.approach_time_s <= 0.0 ||
       request.approach_time_s >= estimated_completion_s)) {
    refuse("trajectory estimated approach time must be finite and inside the estimated total time");
  }

  // Segments, each checked between its knots.
  if (!linear) derive_missing_derivatives(waypoints, n);
  std::vector<TrajectorySegment> segments;
  segments.reserve(waypoint_count - 1);
  // Segment k spans waypoints k and k+1 and is validated as soon as it is built, so the first
  // failing segment is the one reported.
  for (std::size_t k = 0; k + 1 < waypoint_count; ++k) {
    TrajectorySegment segment;
    segment.start_s = waypoints[k].time_s;
    segment.duration_s = waypoints[k + 1].time_s - waypoints[k].time_s;
    segment.coefficients =
        segment_coefficients(waypoints[k], waypoints[k + 1], segment.duration_s, linear);
    validate_segment_extrema(segment.duration_s, segment.coefficients, request.joints,
                             start_directions, static_cast<std::uint32_t>(k), !linear);
    segments.push_back(std::move(segment));
  }

  // The runtime accepts the motion.
  if (!transaction.owns_lock() || transaction.mutex() != &command_mutex_) {
    throw std::logic_error("invalid Runtime command transaction");
  }
  std::vector<void*> powered_off_motors;
  {
    std::lock_guard lock(state_mutex_);
    check_trajectory_admission_locked(request, queued, planning_token, false);
    powered_off_motors = powered_off_;
  }

  // Every motor answers fresh, fault-free and with the power state the runtime expects.
  for (const NativeTrajectoryJoint& joint : request.joints) {
    const FeedbackReading reading = read_feedback(joint.motor);
    const TessimorMotorState& state = reading.state;
    // Status 0 or 1 is accepted as fault-free; status is then matched against the power state.
    const bool fresh = reading.fresh && reading.has_state && finite(state.position) &&
                       finite(state.velocity) && state.status <= 1;
    if (!fresh) {
      throw std::runtime_error("trajectory start requires fresh fault-free feedback at " +
                               joint_role(joint));
    }
    // Powered-off motors must report 0, and every other motor must report 1.
    const std::uint8_t expected = powered_off(joint.motor, powered_off_motors) ? 0 : 1;
    if (state.status != expected) {
      throw std::runtime_error("trajectory start power feedback disagrees with Runtime at " +
                               joint_role(joint));
    }
  }

  // The same checks again, since other threads may have changed the runtime meanwhile.
  const TimePoint now = Clock::now();
  std::unique_lock lock(state_mutex_);
  check_trajectory_admission_locked(request, queued, planning_token, true);
  TrajectoryControl control;
  control.state = TESSIMOR_MOTION_STATE_QUEUED;
  control.id = next_motion_id_++;
  // For 32 joints every bit is valid, so no check is needed.
  if (n <= 31 && (request.tracking_joint_mask & ~all_joints_mask(n)) != 0) {
    refuse("Cartesian tracking joint mask exceeds the trajectory joints");
  }
  double approach_end_s = 0.0;
  if (request.approach_segment_count > 0) {
    // For example, an approach ending with a segment that starts at 1 s and lasts 0.5 s ends at
    // 1.5 s.
    const TrajectorySegment& last_approach = segments[request.approach_segment_count - 1];
    approach_end_s = last_approach.start_s + last_approach.duration_s;
    if (request.approach_time_s != 0.0 && approach_end_s > request.approach_time_s + kTimeSlackS) {
      refuse("trajectory estimated approach time is earlier than its final approach reference");
    }
  }
  control.waypoint_count = static_cast<std::uint32_t>(waypoint_count);
  control.estimated_completion_s = estimated_completion_s;
  control.duration_s = duration_s;
  control.approach_end_s = approach_end_s;
  control.estimated_approach_s = request.approach_time_s;
  control.operation = request.operation;
  control.execution_kind = request.execution_kind;
  control.pv_velocity = request.pv_velocity;
  control.pv_acceleration = request.pv_acceleration;
  control.pv_velocity_cap = request.pv_velocity_cap;
  control.approach_segment_count = request.approach_segment_count;
  // A zero mask means every joint is tracked.
  control.tracking_joint_mask =
      request.tracking_joint_mask != 0 ? request.tracking_joint_mask : all_joints_mask(n);
  control.joints = std::move(request.joints);
  control.segments = std::move(segments);
  control.final_arrival_check = std::move(request.final_arrival_check);
  control.approach_arrival_check = std::move(request.approach_arrival_check);

  // Queue behind the running motion, or start at once.
  const std::uint64_t id = control.id;
  // A queued request starts at once when no motion is running.
  if (queued && active_motion_.state == TESSIMOR_MOTION_STATE_RUNNING) {
    motion_queue_.push_back(std::move(control));
  } else {
    // The current motion is archived before it is replaced.
    archive_trajectory_locked(active_motion_);
    // No ordinary or raw command survives the start of a motion.
    clear_pending_arm_mailbox();
    active_mailbox_ = ArmMailbox{};
    activate_trajectory_locked(std::move(control), now);
    // A deadline of now makes the worker run the first control step without waiting.
    next_control_deadline_ = now;
  }
  // Clearing the token makes any later admission with the same token fail.
  active_planning_token_ = 0;
  lock.unlock();
  // The worker is notified after the lock is released.
  notify_worker();
  return id;
}

}  // namespace tessimor
