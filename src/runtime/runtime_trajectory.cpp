#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

// ---- Motion queue operations used by the core ----------------------------------------------

void SafetyRuntime::archive_trajectory_locked(const TrajectoryControl& control) {
  if (control.id == 0) return;
  motion_archive_.push_back(motion_status_locked(control));
  while (motion_archive_.size() > kMotionArchiveCapacity) motion_archive_.pop_front();
}

void SafetyRuntime::terminate_trajectory_locked(std::uint32_t motion_state,
                                                const std::string& reason) {
  const std::uint32_t entry_state = active_motion_.state;
  const bool active = entry_state == TESSIMOR_MOTION_STATE_RUNNING ||
                      entry_state == TESSIMOR_MOTION_STATE_COMPLETED;
  if (active) {
    active_motion_.state = motion_state;
    active_motion_.message = reason;
  }
  for (TrajectoryControl& queued : motion_queue_) {
    queued.state = TESSIMOR_MOTION_STATE_CANCELLED;
    queued.message = "queued motion cancelled: " + reason;
    archive_trajectory_locked(queued);
  }
  motion_queue_.clear();
  if (!active) return;
  if (motion_state == TESSIMOR_MOTION_STATE_FAULTED) {
    last_operation_ = OperationResult{active_motion_.operation, 4, reason, {}};
  }
  // The last commanded arm position stays in force as a persistent hold that the command watchdog
  // no longer supervises.
  if (active_mailbox_.valid) {
    active_mailbox_.promote = true;
    active_mailbox_.lifetime = TESSIMOR_COMMAND_LIFETIME_PERSISTENT;
    for (TessimorMitCommand& command : active_mailbox_.mit_commands) {
      command.velocity = 0.0F;
      command.feedforward_torque = 0.0F;
    }
  }
}

void SafetyRuntime::fault_trajectory(const std::string& reason) {
  // The command-transaction mutex first: termination rewrites the active mailbox.
  std::lock_guard command(command_mutex_);
  std::lock_guard lock(state_mutex_);
  terminate_trajectory_locked(TESSIMOR_MOTION_STATE_FAULTED, reason);
  last_operation_ = OperationResult{active_motion_.operation, 7, reason, {}};
}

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
  control.approach_complete = control.approach_segment_count == 0;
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
  return std::unique_lock<std::mutex>(command_mutex_);
}

std::uint64_t SafetyRuntime::begin_command_planning(const std::unique_lock<std::mutex>& transaction,
                                                    bool allow_running_motion) {
  if (!transaction.owns_lock() || transaction.mutex() != &command_mutex_) {
    throw std::logic_error("command planning requires the Runtime command transaction");
  }
  std::lock_guard lock(state_mutex_);
  require_state_for_command(false, allow_running_motion, 0);
  const std::uint64_t token = next_planning_token_ == 0 ? 1 : next_planning_token_;
  active_planning_token_ = token;
  next_planning_token_ = token + 1;
  return token;
}

void SafetyRuntime::cancel_command_planning(std::uint64_t token) noexcept {
  if (token == 0) return;
  {
    std::lock_guard lock(state_mutex_);
    if (active_planning_token_ != token) return;
    active_planning_token_ = 0;
  }
  notify_worker();
}

TessimorMotionStatus SafetyRuntime::motion_status_locked(const TrajectoryControl& control) {
  TessimorMotionStatus status{};
  status.struct_size = sizeof(TessimorMotionStatus);
  status.motion_id = control.id;
  status.kind = control.operation == TESSIMOR_OPERATION_MOVE_LINEAR     ? 2
                : control.operation == TESSIMOR_OPERATION_MOVE_CIRCULAR ? 3
                                                                        : 0;
  status.state = control.state;
  status.segment_index = control.segment_index;
  status.waypoint_count = control.waypoint_count;
  status.elapsed_s = control.elapsed_s;
  status.estimated_completion_s = control.estimated_completion_s;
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
  for (auto archived = motion_archive_.rbegin(); archived != motion_archive_.rend(); ++archived) {
    if (archived->motion_id == motion_id) return *archived;
  }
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
  return motion_queue_.empty() && (active_motion_.state == TESSIMOR_MOTION_STATE_NONE ||
                                   active_motion_.state == TESSIMOR_MOTION_STATE_COMPLETED);
}

// ---- Per-cycle execution and arrival of motions --------------------------------------------

/// Placeholder until the trajectory cycle execution lands: no motion can be started yet, so only
/// the two answers that need no plan are given. A running motion fails the period (safe stop)
/// rather than being held on a plan this build cannot execute.
bool SafetyRuntime::prepare_trajectory_cycle(TimePoint /*now*/, bool& at_end, std::string& error) {
  std::lock_guard lock(state_mutex_);
  at_end = false;
  if (active_motion_.state == TESSIMOR_MOTION_STATE_COMPLETED) {
    at_end = true;
    return false;
  }
  if (active_motion_.state != TESSIMOR_MOTION_STATE_RUNNING) return false;
  error = "trajectory cycle execution is not available";
  return false;
}

/// Placeholder until the arrival detection lands: does nothing, so a completed motion keeps its
/// final command set and state.
void SafetyRuntime::update_trajectory_completion(TimePoint /*now*/) {}

}  // namespace tessimor
