/*
 * Manages the active motion, its FIFO queue of follow-on motions and a bounded archive of finished
 * statuses, all under state_mutex_. Operations that rewrite the active mailbox take command_mutex_
 * first. Termination marks the active motion, cancels and archives every queued motion, and leaves
 * a persistent hold command in the mailbox. Cancelling one queued motion splices its successor
 * onto its predecessor's end with a computed bridge segment. Activation resets a motion's per-run
 * tracking fields, status queries search the active motion, then the queue, then the archive, and
 * planning tokens let a command transaction claim planning and later release it.
 */
#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/runtime_trajectory_segments.h"

namespace tessimor {

using namespace runtime_detail;

// ---- Motion queue operations used by the core ----------------------------------------------

void SafetyRuntime::archive_trajectory_locked(const TrajectoryControl& control) {
  // Id 0 is the "no motion" value and is never archived.
  if (control.id == 0) return;
  // Past kMotionArchiveCapacity the oldest statuses are dropped first.
  motion_archive_.push_back(motion_status_locked(control));
  while (motion_archive_.size() > kMotionArchiveCapacity) motion_archive_.pop_front();
}

void SafetyRuntime::terminate_trajectory_locked(std::uint32_t motion_state,
                                                const std::string& reason) {
  const std::uint32_t entry_state = active_motion_.state;
  // Only a running or completed motion is rewritten; one already faulted, cancelled or absent
  // keeps its state and message, though the queue is still cancelled.
  const bool active = entry_state == TESSIMOR_MOTION_STATE_RUNNING ||
                      entry_state == TESSIMOR_MOTION_STATE_COMPLETED;
  if (active) {
    active_motion_.state = motion_state;
    active_motion_.message = reason;
  }
  for (TrajectoryControl& queued : motion_queue_) {
    queued.state = TESSIMOR_MOTION_STATE_CANCELLED;
    // Each queued motion is archived with the reason, so motion_status can still report it after
    // the queue is cleared.
    queued.message = "queued motion cancelled: " + reason;
    archive_trajectory_locked(queued);
  }
  motion_queue_.clear();
  if (!active) return;
  // Only faults record an operation result here; cancellation leaves last_operation_ as it was.
  if (motion_state == TESSIMOR_MOTION_STATE_FAULTED) {
    last_operation_ = OperationResult{active_motion_.operation, 4, reason, {}};
  }
  // The last commanded arm position stays in force as a persistent hold that the command watchdog
  // no longer supervises.
  if (active_mailbox_.valid) {
    active_mailbox_.promote = true;
    active_mailbox_.lifetime = TESSIMOR_COMMAND_LIFETIME_PERSISTENT;
    for (TessimorMitCommand& command : active_mailbox_.mit_commands) {
      // With zero target velocity and feedforward, the MIT torque kp·(position error) +
      // kd·(velocity error) pulls the joint to the held position and damps it to rest.
      command.velocity = 0.0F;
      command.feedforward_torque = 0.0F;
    }
    return;
  }
  // The motion's start emptied the mailbox and no period has filled it since: without a hold the
  // arm would get no command at all, and the next plan would have no reference to start from.
  hold_motion_start_locked(active_motion_);
}

// Holds the motion's start, the constant term of its first segment; on mismatched shapes it
// returns and leaves the mailbox as it was.
void SafetyRuntime::hold_motion_start_locked(const TrajectoryControl& motion) {
  const std::size_t n = motion.joints.size();
  if (motion.segments.empty() || n == 0 || motion.segments.front().coefficients.size() != n) {
    return;
  }
  ArmMailbox hold = new_raw_mailbox(TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
  // PV holds use the configured hold velocity as their limit; MIT holds use the joint's gains with
  // zero velocity and feedforward.
  const bool pv_mode = control_mode_ == TESSIMOR_CONTROL_MODE_PV;
  for (std::size_t j = 0; j < n; ++j) {
    const NativeTrajectoryJoint& joint = motion.joints[j];
    const float position =
        static_cast<float>(motion.segments.front().coefficients[j][0]) * joint.direction;
    if (pv_mode) {
      hold.pv_commands.push_back(
          TessimorPosVelCommand{joint.motor, position, config_.hold_velocity});
    } else {
      hold.mit_commands.push_back(
          TessimorMitCommand{joint.motor, position, 0.0F, joint.kp, joint.kd, 0.0F});
    }
  }
  active_mailbox_ = std::move(hold);
}

void SafetyRuntime::end_completed_motion_locked(const std::string& reason) {
  // Only a completed motion is ended here; a running one is left alone.
  if (active_motion_.state != TESSIMOR_MOTION_STATE_COMPLETED) return;
  terminate_trajectory_locked(TESSIMOR_MOTION_STATE_CANCELLED, reason);
}

void SafetyRuntime::fault_trajectory(const std::string& reason) {
  // The command-transaction mutex first: termination rewrites the active mailbox.
  std::lock_guard command(command_mutex_);
  std::lock_guard lock(state_mutex_);
  terminate_trajectory_locked(TESSIMOR_MOTION_STATE_FAULTED, reason);
  // Set even when no motion was active, and it replaces the code-4 result that
  // terminate_trajectory_locked may have just recorded.
  last_operation_ = OperationResult{active_motion_.operation, 7, reason, {}};
}

void SafetyRuntime::cancel_all_motions() {
  std::lock_guard command(command_mutex_);
  std::lock_guard lock(state_mutex_);
  terminate_trajectory_locked(TESSIMOR_MOTION_STATE_CANCELLED, "all motions cancelled");
}

void SafetyRuntime::cancel_motion(std::uint64_t motion_id) {
  // Zero is rejected because it is the "no motion" id.
  if (motion_id == 0) throw std::invalid_argument("motion id must be non-zero");
  std::lock_guard command(command_mutex_);
  std::lock_guard lock(state_mutex_);
  if (active_motion_.id == motion_id) {
    // An active motion that is no longer running, for example completed, is left untouched without
    // error.
    if (active_motion_.state == TESSIMOR_MOTION_STATE_RUNNING) {
      terminate_trajectory_locked(TESSIMOR_MOTION_STATE_CANCELLED, "motion cancelled");
    }
    return;
  }
  const auto queued =
      std::find_if(motion_queue_.begin(), motion_queue_.end(),
                   [&](const TrajectoryControl& control) { return control.id == motion_id; });
  if (queued == motion_queue_.end()) {
    const bool archived = std::any_of(
        motion_archive_.begin(), motion_archive_.end(),
        [&](const TessimorMotionStatus& status) { return status.motion_id == motion_id; });
    // An id already archived returns quietly; an id never seen throws.
    if (archived) return;
    throw std::invalid_argument("motion id is not available");
  }
  // The follower of the cancelled motion must start where the cancelled motion's predecessor ends.
  // At the queue front that predecessor is the active motion. The bridge is built before anything
  // is erased, so a throw leaves the queue unchanged.
  if (std::next(queued) != motion_queue_.end()) {
    const TrajectoryControl& predecessor =
        queued == motion_queue_.begin() ? active_motion_ : *std::prev(queued);
    *std::next(queued) = bridged_successor_locked(predecessor, *std::next(queued));
  }
  queued->state = TESSIMOR_MOTION_STATE_CANCELLED;
  queued->message = "queued motion cancelled";
  archive_trajectory_locked(*queued);
  motion_queue_.erase(queued);
}

// Returns a copy of the successor with one extra leading segment that moves from the predecessor's
// final position to the successor's start.
TrajectoryControl SafetyRuntime::bridged_successor_locked(
    const TrajectoryControl& predecessor, const TrajectoryControl& successor) const {
  const NativeTrajectorySample end = trajectory_final_sample_locked(predecessor);
  if (!end.from_motion || successor.joints.size() != end.positions.size() ||
      successor.segments.empty() ||
      successor.segments.front().coefficients.size() != successor.joints.size()) {
    // Thrown when the predecessor has no final sample or the shapes differ; cancel_motion then
    // propagates it with the queue untouched.
    throw std::runtime_error("queued motion cannot be safely detached from its FIFO neighbors");
  }
  const TrajectorySegment& first = successor.segments.front();
  const std::size_t n = successor.joints.size();
  const bool linear = successor.execution_kind == 1;
  // MIT bridges get more time per radian than PV ones; e.g. a 0.5 rad gap at 1 rad/s needs 0.9375
  // s in MIT but 0.5 s in PV.
  const double k = control_mode_ == TESSIMOR_CONTROL_MODE_MIT ? 1.875 : 1.0;

  // Long enough for every joint to cover its gap within its velocity and acceleration limits.
  double bridge_s = 0.1;
  for (std::size_t i = 0; i < n; ++i) {
    const NativeTrajectoryJoint& joint = successor.joints[i];
    const double gap = std::fabs(first.coefficients[i][0] - static_cast<double>(end.positions[i]));
    double velocity = joint.max_velocity;
    double acceleration = joint.max_acceleration;
    // Linear motions use their own PV velocity, capped by the joint maximum, and their own PV
    // acceleration.
    if (linear) {
      velocity = std::min<double>(joint.max_velocity, successor.pv_velocity);
      acceleration = successor.pv_acceleration;
    } else if (joint.pv_velocity_limit > 0.0F && joint.pv_velocity_limit < joint.max_velocity) {
      // Otherwise a positive PV velocity limit applies only when it is tighter than the joint
      // maximum.
      velocity = joint.pv_velocity_limit;
    }
    // Velocity and acceleration are floored at 0.01 to avoid division by zero. Example in PV: gap
    // 0.4, velocity 2, acceleration 4 gives max(0.1, 0.2, sqrt(0.8)≈0.894) = 0.894 s.
    bridge_s = std::max({bridge_s, gap * k / std::max(velocity, 0.01),
                         std::sqrt(8.0 * gap / std::max(acceleration, 0.01))});
  }

  std::vector<SegmentCoefficients> bridge(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p0 = end.positions[i];
    const SegmentCoefficients& c = first.coefficients[i];
    if (linear) {
      // The linear bridge has the predecessor's end as its constant term and the gap as its
      // first-order term, with all higher terms zero.
      bridge[i] = {p0, c[0] - p0, 0.0, 0.0, 0.0, 0.0};
    } else {
      // From rest at the predecessor's end to the successor's start state.
      const double f = first.duration_s;
      // The successor's first- and second-order terms are rescaled from its first segment's
      // duration f to bridge_s, so the bridge ends in the successor's starting motion.
      bridge[i] = quintic_coefficients(p0, 0.0, 0.0, c[0] - p0, c[1] * bridge_s / f,
                                       2.0 * c[2] * bridge_s * bridge_s / (f * f));
    }
  }
  // Checks the bridge's extrema against the successor's joint limits before the successor is
  // altered.
  validate_segment_extrema(bridge_s, bridge, successor.joints, std::vector<std::int8_t>(n, 0), 0,
                           true);

  TrajectoryControl bridged = successor;
  // Every original segment is shifted later by the bridge's length.
  for (TrajectorySegment& segment : bridged.segments) segment.start_s += bridge_s;
  bridged.segments.insert(bridged.segments.begin(), TrajectorySegment{0.0, bridge_s, bridge});
  bridged.estimated_completion_s += bridge_s;
  bridged.duration_s += bridge_s;
  bridged.approach_end_s += bridge_s;
  // A zero estimated_approach_s means unset; arrival falls back to approach_end_s in that case, so
  // it stays zero.
  if (bridged.estimated_approach_s > 0.0) bridged.estimated_approach_s += bridge_s;
  // The bridge counts as an approach segment, so a successor that had no approach now has its
  // arrival judged at the bridge's end.
  ++bridged.approach_segment_count;
  ++bridged.waypoint_count;
  return bridged;
}

// Takes the motion by value and moves it in as the active motion after resetting all per-run
// tracking state.
void SafetyRuntime::activate_trajectory_locked(TrajectoryControl control, TimePoint now) {
  control.state = TESSIMOR_MOTION_STATE_RUNNING;
  control.segment_index = 0;
  control.elapsed_s = 0.0;
  control.start_time = now;
  control.last_cycle_time = now;
  control.pv_reference_time = now;
  control.tracking_time_scale = 1.0F;
  control.tracking_position_error = 0.0F;
  control.tracking_error_valid = false;
  control.stable_samples = 0;
  control.arrival_evaluated = false;
  control.stationary_hold = false;
  control.settling_hold = false;
  control.arrived_joint_mask = 0;
  control.last_sent_time_s = 0.0;
  control.tracking_pause_since = TimePoint{};
  control.arrival_started_at = TimePoint{};
  control.settle_started_at = TimePoint{};
  control.unstable_since = TimePoint{};
  control.last_sent_positions.clear();
  control.pv_reference_positions.clear();
  control.pv_reference_velocities.clear();
  control.pv_sent_positions.clear();
  control.tracking_error_joint.clear();
  control.message.clear();
  // A motion without approach segments starts directly in its main phase.
  control.approach_complete = control.approach_segment_count == 0;
  // Linear motions seed their PV reference at the first segment's start positions with zero
  // velocity.
  if (control.execution_kind == 1 && !control.segments.empty()) {
    for (const auto& coefficients : control.segments.front().coefficients) {
      const auto start = static_cast<float>(coefficients[0]);
      control.pv_reference_positions.push_back(start);
      control.pv_sent_positions.push_back(start);
      control.pv_reference_velocities.push_back(0.0F);
    }
  }
  active_motion_ = std::move(control);
}

// ---- Command transactions, planning tokens and motion status ------------------------------

std::unique_lock<std::mutex> SafetyRuntime::begin_command_transaction() {
  // The returned lock holds command_mutex_ for the whole transaction; begin_command_planning
  // requires it.
  return std::unique_lock<std::mutex>(command_mutex_);
}

std::uint64_t SafetyRuntime::begin_command_planning(const std::unique_lock<std::mutex>& transaction,
                                                    bool allow_running_motion) {
  // Refuses a lock that is not held or that belongs to another mutex.
  if (!transaction.owns_lock() || transaction.mutex() != &command_mutex_) {
    throw std::logic_error("command planning requires the Runtime command transaction");
  }
  std::lock_guard lock(state_mutex_);
  require_state_for_command(false, allow_running_motion, 0);
  // Tokens skip 0, the "none" value, so a wrapped counter restarts at 1.
  const std::uint64_t token = next_planning_token_ == 0 ? 1 : next_planning_token_;
  // Only one token is active at a time; a new planning call supersedes the previous token.
  active_planning_token_ = token;
  next_planning_token_ = token + 1;
  return token;
}

void SafetyRuntime::cancel_command_planning(std::uint64_t token) noexcept {
  if (token == 0) return;
  {
    std::lock_guard lock(state_mutex_);
    // A stale or superseded token has no effect; only the current token is cleared, and only then
    // is the worker woken.
    if (active_planning_token_ != token) return;
    active_planning_token_ = 0;
  }
  notify_worker();
}

TessimorMotionStatus SafetyRuntime::motion_status_locked(const TrajectoryControl& control) {
  TessimorMotionStatus status{};
  status.struct_size = sizeof(TessimorMotionStatus);
  status.motion_id = control.id;
  // Linear moves report kind 2, circular moves kind 3, and every other operation 0.
  status.kind = control.operation == TESSIMOR_OPERATION_MOVE_LINEAR     ? 2
                : control.operation == TESSIMOR_OPERATION_MOVE_CIRCULAR ? 3
                                                                        : 0;
  status.state = control.state;
  status.segment_index = control.segment_index;
  status.waypoint_count = control.waypoint_count;
  status.elapsed_s = control.elapsed_s;
  status.estimated_completion_s = control.estimated_completion_s;
  // Progress stays 0 without an estimate; otherwise elapsed over estimate is clamped, so 3 s of a
  // 2 s estimate reports 1.
  if (control.estimated_completion_s > 0.0) {
    status.progress = static_cast<float>(
        std::clamp(control.elapsed_s / control.estimated_completion_s, 0.0, 1.0));
  }
  // The record holds at most 511 characters of text.
  copy_text(status.message, 512, control.message);
  return status;
}

TessimorMotionStatus SafetyRuntime::motion_status(std::uint64_t motion_id) const {
  std::lock_guard lock(state_mutex_);
  if (active_motion_.id == motion_id) return motion_status_locked(active_motion_);
  for (const TrajectoryControl& queued : motion_queue_) {
    if (queued.id == motion_id) return motion_status_locked(queued);
  }
  // Newest archive entries are searched first, so a repeated id reports its latest status.
  for (auto archived = motion_archive_.rbegin(); archived != motion_archive_.rend(); ++archived) {
    if (archived->motion_id == motion_id) return *archived;
  }
  // An unknown id yields a zeroed record carrying only the id and a message.
  TessimorMotionStatus status{};
  status.struct_size = sizeof(TessimorMotionStatus);
  status.motion_id = motion_id;
  copy_text(status.message, sizeof(status.message), "motion id is not available");
  return status;
}

TessimorMotionStatus SafetyRuntime::motion_status() const {
  std::lock_guard lock(state_mutex_);
  return motion_status_locked(active_motion_);
}

bool SafetyRuntime::motion_arrived() const {
  std::lock_guard lock(state_mutex_);
  // True only with an empty queue and an active motion that is absent or completed.
  return motion_queue_.empty() && (active_motion_.state == TESSIMOR_MOTION_STATE_NONE ||
                                   active_motion_.state == TESSIMOR_MOTION_STATE_COMPLETED);
}

}  // namespace tessimor
