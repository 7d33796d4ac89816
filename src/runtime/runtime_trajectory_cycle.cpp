// One control period of the active motion: its clock, the Cartesian tracking pause, the sample of
// the active segment and the command set it leaves in the active mailbox.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/runtime_trajectory_segments.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

constexpr std::size_t kMaxTrajectoryJoints = 32;
constexpr float kTrackingPauseError = 0.06F;  // rad
constexpr auto kTrackingRecoveryTime = std::chrono::nanoseconds(999'999'999);
constexpr float kPvTargetStep = 0.00038147555F;  // rad, 25/65535
constexpr float kDeadbandPosition = 0.0005F;     // rad
constexpr float kDeadbandVelocity = 0.1F;        // rad/s
constexpr double kDeadbandTime = 0.01;           // s

// Returns later minus earlier in seconds; the result is negative when later precedes earlier.
double seconds_between(RuntimeTimePoint later, RuntimeTimePoint earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

}  // namespace

// Holds state_mutex_ for the whole cycle. It returns true only after it has filled
// active_mailbox_. It returns false with error untouched when no motion is running, and sets
// at_end in that case only for a completed motion. Any other false return carries a message in
// error.
bool SafetyRuntime::prepare_trajectory_cycle(TimePoint now, bool& at_end, std::string& error) {
  std::lock_guard lock(state_mutex_);
  TrajectoryControl& motion = active_motion_;
  at_end = false;
  if (motion.state == TESSIMOR_MOTION_STATE_COMPLETED) {
    at_end = true;
    return false;
  }
  if (motion.state != TESSIMOR_MOTION_STATE_RUNNING) return false;
  const std::size_t n = motion.joints.size();
  // The joint count is bounded by kMaxTrajectoryJoints because the per-cycle positions and
  // velocities below live in fixed-size arrays.
  if (motion.segments.empty() || n == 0 || n > kMaxTrajectoryJoints) {
    error = "trajectory plan is internally empty";
    return false;
  }

  // Clock. While a Cartesian move cannot follow its plan the reference stops moving; a plan that
  // must end on time keeps its clock still as well.
  const bool pv_mode = control_mode_ == TESSIMOR_CONTROL_MODE_PV;
  // Tracking applies only in PV mode, only to Cartesian operations, only once the approach is
  // complete, and never to execution_kind 1 plans, which get their own PV reference below.
  const bool tracking = pv_mode && cartesian_operation(motion.operation) &&
                        motion.execution_kind != 1 && motion.approach_complete;
  if (tracking) {
    // dt is clamped at zero, so a backwards clock step can never move start_time earlier.
    const double dt = std::max(0.0, seconds_between(now, motion.last_cycle_time));
    if (motion.tracking_error_valid && finite(motion.tracking_position_error) &&
        motion.tracking_position_error >= kTrackingPauseError) {
      // A time scale of zero multiplies every sampled velocity below, so the paused reference
      // commands zero velocity.
      motion.tracking_time_scale = 0.0F;
      // The pause timer starts at the first paused cycle and keeps running over later cycles until
      // the error falls below the threshold.
      if (!is_set(motion.tracking_pause_since)) {
        motion.tracking_pause_since = now;
      } else if (now - motion.tracking_pause_since > kTrackingRecoveryTime) {
        error = "Cartesian tracking error did not recover";
        if (!motion.tracking_error_joint.empty()) error += " at " + motion.tracking_error_joint;
        // The threshold in this text is written out by hand and has to match kTrackingPauseError.
        error += ": position_error=" + six_decimals(motion.tracking_position_error) +
                 " rad, pause_threshold=0.060000 rad";
        return false;
      }
      // Moving start_time forward by each cycle's dt freezes plan time. For example, three paused
      // cycles of 0.002 s move start_time by 0.006 s, so t stays the same. When duration_s differs
      // from estimated_completion_s, the clock keeps running while the velocity stays at zero.
      if (dt > 0.0 && motion.duration_s == motion.estimated_completion_s) {
        motion.start_time += std::chrono::nanoseconds(static_cast<std::int64_t>(dt * 1e9));
      }
    } else {
      // Once the error has recovered, the pause timer is cleared and the full velocity is
      // restored.
      motion.tracking_pause_since = TimePoint{};
      motion.tracking_time_scale = 1.0F;
    }
  } else {
    motion.tracking_time_scale = 1.0F;
    motion.tracking_pause_since = TimePoint{};
  }
  // Updated on every running cycle, including non-tracking ones, so the first tracking dt covers a
  // single period.
  motion.last_cycle_time = now;

  // Motion time. The plan ends when the motion time reaches the duration, also when the estimate
  // that caps the reported elapsed time lies a little below it.
  const double t = seconds_between(now, motion.start_time);
  // Both times are zero before start_time. elapsed is capped by the estimate, while plan_time is
  // capped by the plan duration.
  const double elapsed = t < 0.0 ? 0.0 : std::min(t, motion.estimated_completion_s);
  const double plan_time = t < 0.0 ? 0.0 : std::min(t, motion.duration_s);

  // Phase and segment.
  double sample_time = plan_time;
  std::size_t segment = motion.segment_index;
  // Before the approach is marked complete, reaching approach_end_s freezes sampling at the end of
  // the last approach segment and reports at_end. For example, an approach_segment_count of 2
  // selects segment 1.
  const bool approach_hold = !motion.approach_complete && motion.approach_segment_count > 0 &&
                             plan_time >= motion.approach_end_s;
  if (approach_hold) {
    sample_time = motion.approach_end_s;
    segment = std::min<std::size_t>(motion.approach_segment_count, motion.segments.size()) - 1;
    at_end = true;
  } else {
    at_end = plan_time >= motion.duration_s;
    // The search resumes from the stored segment_index and only moves forward. For segments [0,1)
    // and [1,3), a sample_time of 1.5 moves index 0 to 1.
    segment = std::min(segment, motion.segments.size() - 1);
    while (segment + 1 < motion.segments.size() &&
           sample_time >= motion.segments[segment].start_s + motion.segments[segment].duration_s) {
      ++segment;
    }
  }
  const bool final_hold = at_end && motion.stationary_hold;
  const TrajectorySegment& piece = motion.segments[segment];
  if (piece.coefficients.size() < n) {
    error = "trajectory plan is internally empty";
    return false;
  }

  // Sample.
  std::array<float, kMaxTrajectoryJoints> positions{};
  std::array<float, kMaxTrajectoryJoints> velocities{};
  // s is the position within the segment, normalised to 0..1. Dividing the slope with respect to s
  // by duration_s gives a velocity per second.
  const double s =
      std::clamp(sample_time - piece.start_s, 0.0, piece.duration_s) / piece.duration_s;
  for (std::size_t j = 0; j < n; ++j) {
    positions[j] = static_cast<float>(segment_position(piece.coefficients[j], s));
    velocities[j] = static_cast<float>(segment_slope(piece.coefficients[j], s) / piece.duration_s *
                                       motion.tracking_time_scale);
    if (!finite(positions[j]) || !finite(velocities[j])) {
      error = "trajectory produced a non-finite sample";
      return false;
    }
  }

  // PV reference of linear plans: the motors get a new target only when it moved by at least one
  // step of their position resolution.
  const bool trajectory_pv = motion.execution_kind == 1;
  // For these plans the motors get exactly the last sample at the end. Otherwise a new target is
  // sent only when the sample has moved at least kPvTargetStep from the last one sent. With 0.0
  // sent, a sample of 0.0003 keeps 0.0, while 0.0004 is sent.
  if (trajectory_pv) {
    if (motion.pv_reference_positions.size() != n || motion.pv_reference_velocities.size() != n ||
        motion.pv_sent_positions.size() != n) {
      error = "trajectory PV reference state is internally inconsistent";
      return false;
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (at_end) {
        velocities[j] = 0.0F;
        motion.pv_sent_positions[j] = positions[j];
      } else if (std::fabs(positions[j] - motion.pv_sent_positions[j]) >= kPvTargetStep) {
        motion.pv_sent_positions[j] = positions[j];
      }
      // The stored reference keeps the sample itself rather than the held target;
      // trajectory_sample_locked reports it.
      motion.pv_reference_positions[j] = positions[j];
      motion.pv_reference_velocities[j] = velocities[j];
    }
    motion.pv_reference_time = now;
  }

  // Deadband of Cartesian tracking: a plan that barely moves keeps the last positions for a while,
  // so that the motors are not driven by sub-resolution steps.
  bool reuse = false;
  // Only joints in tracking_joint_mask count, and each is compared with the positions most
  // recently put into a command.
  if (tracking && !at_end && motion.last_sent_positions.size() == n) {
    float largest_step = 0.0F;
    float largest_velocity = 0.0F;
    for (std::size_t j = 0; j < n; ++j) {
      if (!joint_bit(motion.tracking_joint_mask, j)) continue;
      largest_step =
          std::max(largest_step, std::fabs(positions[j] - motion.last_sent_positions[j]));
      largest_velocity = std::max(largest_velocity, std::fabs(velocities[j]));
    }
    const double age = sample_time - motion.last_sent_time_s;
    // Reuse needs all three at once: for example, a step of 0.0003 rad, a velocity of 0.05 rad/s
    // and an age of 0.004 s reuse the old positions, while an age of 0.012 s does not.
    reuse = finite(largest_step) && largest_step < kDeadbandPosition &&
            largest_velocity < kDeadbandVelocity && std::isfinite(age) && age < kDeadbandTime;
  }
  if (!reuse) {
    // On the first cycle, or after the joint count changes, the buffer is sized before copying.
    if (motion.last_sent_positions.size() != n) motion.last_sent_positions.resize(n);
    std::copy_n(positions.begin(), n, motion.last_sent_positions.begin());
    motion.last_sent_time_s = sample_time;
  }

  // Command set.
  ArmMailbox& mailbox = active_mailbox_;
  mailbox.valid = true;
  mailbox.promote = true;
  // The command is persistent, carries a fresh generation and is marked as not ordinary, so
  // planned_arm_sample reads its command positions.
  mailbox.lifetime = TESSIMOR_COMMAND_LIFETIME_PERSISTENT;
  mailbox.generation = next_arm_generation();
  mailbox.ordinary = false;
  mailbox.submitted_at = now;
  mailbox.targets.clear();
  // Only the vector that matches the control mode holds commands; the other one is emptied.
  if (pv_mode) {
    mailbox.mit_commands.clear();
    if (mailbox.pv_commands.size() != n) mailbox.pv_commands.resize(n);
  } else {
    mailbox.pv_commands.clear();
    if (mailbox.mit_commands.size() != n) mailbox.mit_commands.resize(n);
  }
  const float tracking_error = std::fabs(motion.tracking_position_error);
  // True while sampling inside the plan, or whenever the estimated completion does not exceed the
  // duration.
  const bool before_plan_end =
      sample_time < motion.duration_s || motion.estimated_completion_s <= motion.duration_s;
  for (std::size_t j = 0; j < n; ++j) {
    const NativeTrajectoryJoint& joint = motion.joints[j];
    // Reused positions come first, then the held linear-plan target, then the fresh sample.
    const float q = reuse           ? motion.last_sent_positions[j]
                    : trajectory_pv ? motion.pv_sent_positions[j]
                                    : positions[j];
    const float v = velocities[j];
    const float d = joint.direction;
    if (!pv_mode) {
      // Direction flips the joint into motor sign. The MIT velocity is also multiplied by
      // command_velocity_scale, which planned_arm_sample divides back out.
      mailbox.mit_commands[j] = TessimorMitCommand{
          joint.motor, q * d,    v * d * joint.command_velocity_scale,
          joint.kp,    joint.kd, d * joint.feedforward_torque * joint.torque_scale};
      continue;
    }
    // The first matching case picks the PV velocity limit. For execution_kind 1, a velocity of 0.2
    // gives 1.5*0.2+0.05 = 0.35, capped by pv_velocity_cap.
    float limit = 0.0F;
    if (at_end && final_hold) {
      limit = joint.pv_final_hold_velocity_limit;
    } else if (at_end && joint_bit(motion.arrived_joint_mask, j)) {
      limit = std::min(joint.pv_velocity_limit, 0.05F);
    } else if (trajectory_pv) {
      limit = std::min(1.5F * std::fabs(v) + 0.05F, motion.pv_velocity_cap);
    } else if (!tracking) {
      limit = joint.pv_velocity_limit;
    } else if (before_plan_end) {
      // With an error of 0.02 and a velocity of 0.1, x = max(0.1, 0.2) = 0.2. A hold_velocity of
      // 0.3 wins uncapped; otherwise the limit is min(joint limit, 0.2).
      const float x = std::max(5.0F * tracking_error, 1.5F * std::fabs(v) + 0.05F);
      limit =
          config_.hold_velocity > x ? config_.hold_velocity : std::min(joint.pv_velocity_limit, x);
    } else {
      // Past the plan's end a Cartesian move only corrects its remaining tracking error.
      const float x = 10.0F * tracking_error;
      limit = config_.hold_velocity > x ? config_.hold_velocity
                                        : std::min({joint.pv_velocity_limit, 0.5F, x});
    }
    mailbox.pv_commands[j] = TessimorPosVelCommand{joint.motor, q * d, limit};
  }

  // The segment is stored so that the next cycle's forward search starts here.
  motion.segment_index = static_cast<std::uint32_t>(segment);
  motion.elapsed_s = elapsed;
  if (approach_hold) {
    // During an approach hold, the reported elapsed time stops at the estimated approach time, or
    // at approach_end_s when no estimate is set.
    motion.elapsed_s =
        std::min(elapsed, motion.estimated_approach_s > 0.0 ? motion.estimated_approach_s
                                                            : motion.approach_end_s);
  }
  return true;
}

}  // namespace tessimor
