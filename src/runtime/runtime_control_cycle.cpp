/*
 * Runs one period of arm control. It copies the shared state under the state mutex, then hands off
 * to the gravity cycle or advances the trajectory or the pending command mailbox. After that it
 * steps ordinary commands and derives following. It then drops powered-off motors, slows commands
 * in the degraded state and sends one PV or MIT batch. In MIT mode the batch also carries the
 * grippers. The command mutex is held for the whole period. Shared state is changed only after the
 * backend accepts the batch: last-sent commands, torque statistics, the tracking error, and the
 * promotion of ENABLED to RUNNING.
 */
#include "runtime/runtime_control_cycle.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

// Reports the largest absolute position error among the sent commands whose joint bit is set in
// mask. It returns false when nothing was sent, or when any masked motor's feedback is not fresh,
// has no state, does not report status 1 or has a non-finite position.
bool SafetyRuntime::measure_tracking_error(const std::vector<TessimorPosVelCommand>& sent,
                                           const std::vector<std::uint32_t>& joint_indices,
                                           std::uint32_t mask, float& worst_error,
                                           void*& worst_motor) const {
  worst_error = 0.0F;
  worst_motor = nullptr;
  if (sent.empty()) return false;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The mask names joints of the motion; entries after a powered-off motor keep their own index.
    const std::uint32_t joint = joint_indices[i];
    // Joints from 32 upward have no bit in the 32-bit mask and are skipped. Example: mask 0b101
    // checks joints 0 and 2 only.
    if (joint >= 32 || (mask & (std::uint32_t{1} << joint)) == 0) continue;
    const FeedbackReading reading = read_feedback(sent[i].motor);
    const TessimorMotorState& state = reading.state;
    if (!reading.fresh || !reading.has_state || state.status != 1 || !finite(state.position)) {
      return false;
    }
    const float error = std::fabs(state.position - sent[i].position);
    if (error > worst_error) {
      worst_error = error;
      worst_motor = sent[i].motor;
    }
  }
  return true;
}

bool SafetyRuntime::run_arm_control_cycle(TimePoint now, bool with_grippers, std::string& error) {
  std::lock_guard command(command_mutex_);
  CycleSnapshot snapshot;
  {
    std::lock_guard lock(state_mutex_);
    // Not an error: during a hardware transaction or in a non-commanding state the period sends
    // nothing.
    if (hardware_transition_ || !commanding_state(state_)) return true;
    snapshot.mode = control_mode_;
    snapshot.state = state_;
    snapshot.gravity_phase = gravity_phase_;
    snapshot.enabling = enabling_;
    snapshot.tracking = active_motion_.state == TESSIMOR_MOTION_STATE_RUNNING &&
                        (active_motion_.operation == TESSIMOR_OPERATION_MOVE_LINEAR ||
                         active_motion_.operation == TESSIMOR_OPERATION_MOVE_CIRCULAR) &&
                        active_motion_.approach_complete;
    snapshot.tracking_joint_mask = active_motion_.tracking_joint_mask;
    snapshot.follow_active = follow_active_;
    snapshot.leader_side = follow_leader_side_;
    snapshot.follow_start_complete = follow_start_positions_.size() == snapshot.follow_start.size();
    if (snapshot.follow_start_complete) {
      std::copy(follow_start_positions_.begin(), follow_start_positions_.end(),
                snapshot.follow_start.begin());
    }
    snapshot.ramp_positions = follower_ramp_positions_;
    snapshot.ramp_velocities = follower_ramp_velocities_;
    // The powered-off set is copied here so that filtering below needs no state mutex.
    cycle_powered_off_ = powered_off_;
  }

  if (snapshot.gravity_phase != 0) return run_gravity_control_cycle(now, with_grippers, error);

  bool at_end = false;
  // A trajectory that produced commands takes precedence over the pending mailbox. Without a valid
  // mailbox there is nothing to send, and that counts as success.
  const bool motion_commands = prepare_trajectory_cycle(now, at_end, error);
  if (!error.empty()) return false;
  if (!motion_commands) consume_pending_arm_mailbox();
  if (!active_mailbox_.valid) return true;

  // Captured before the send, because the mailbox may be changed by the steps that follow.
  const bool promote = active_mailbox_.promote;
  const std::uint64_t generation = active_mailbox_.generation;
  const bool degraded = snapshot.state == TESSIMOR_RUNTIME_STATE_DEGRADED;
  const bool pv_mode = snapshot.mode == TESSIMOR_CONTROL_MODE_PV;
  if (active_mailbox_.ordinary) {
    if (pv_mode) {
      step_ordinary_pv(active_mailbox_, degraded);
    } else {
      step_ordinary_mit(active_mailbox_, degraded);
    }
  }
  if (snapshot.follow_active && !derive_follow(active_mailbox_, snapshot, error)) return false;

  TessimorMitTorqueLimitStats stats{};
  bool tracking_valid = false;
  float tracking_error = 0.0F;
  void* tracking_motor = nullptr;
  bool grippers_in_batch = false;
  int code = 0;
  gripper_batch_.clear();
  if (pv_mode) {
    const std::vector<TessimorPosVelCommand>* source = &active_mailbox_.pv_commands;
    if (degraded) {
      // Velocities are scaled on a copy, so the mailbox keeps its values and the scaling never
      // compounds over periods: 2.0 becomes 0.5 each time.
      degraded_pv_ = active_mailbox_.pv_commands;
      for (TessimorPosVelCommand& entry : degraded_pv_) entry.velocity *= 0.25F;
      source = &degraded_pv_;
    }
    pv_send_list_.clear();
    pv_send_joints_.clear();
    for (std::size_t i = 0; i < source->size(); ++i) {
      if (powered_off((*source)[i].motor, cycle_powered_off_)) continue;
      pv_send_list_.push_back((*source)[i]);
      // Records each command's index in the unfiltered list, which is the joint number the
      // tracking mask uses.
      pv_send_joints_.push_back(static_cast<std::uint32_t>(i));
    }
    if (!pv_send_list_.empty()) {
      code = backend_->send_pos_vel(group_, pv_send_list_.data(),
                                    static_cast<std::uint32_t>(pv_send_list_.size()));
      if (code != 0) error = motor_error("ControllerGroup PV send failed");
      // Tracking error is measured only after a successful PV send; MIT mode never sets it.
      if (code == 0 && snapshot.tracking) {
        tracking_valid =
            measure_tracking_error(pv_send_list_, pv_send_joints_, snapshot.tracking_joint_mask,
                                   tracking_error, tracking_motor);
      }
    }
  } else {
    const std::vector<TessimorMitCommand>* source = &active_mailbox_.mit_commands;
    if (degraded) {
      degraded_mit_ = active_mailbox_.mit_commands;
      for (TessimorMitCommand& entry : degraded_mit_) entry.velocity *= 0.25F;
      source = &degraded_mit_;
    }
    mit_send_list_.clear();
    for (const TessimorMitCommand& entry : *source) {
      if (!powered_off(entry.motor, cycle_powered_off_)) mit_send_list_.push_back(entry);
    }
    // In the degraded state the torque-limited preparation also gets the 0.25 factor.
    if (!prepare_mit_torque_limited_commands(mit_send_list_, torque_limited_mit_, stats, error,
                                             degraded ? 0.25F : 1.0F, snapshot.enabling)) {
      return false;
    }
    if (with_grippers && !prepare_gripper_commands_locked(now, gripper_batch_, error)) return false;
    grippers_in_batch = !gripper_batch_.empty();
    // Gripper commands go ahead of the arm commands in the same batch.
    mit_batch_.clear();
    mit_batch_.insert(mit_batch_.end(), gripper_batch_.begin(), gripper_batch_.end());
    mit_batch_.insert(mit_batch_.end(), torque_limited_mit_.begin(), torque_limited_mit_.end());
    // An empty batch sends nothing and the period still counts as successful.
    if (!mit_batch_.empty()) {
      code = backend_->send_mit(group_, mit_batch_.data(),
                                static_cast<std::uint32_t>(mit_batch_.size()));
      if (code != 0) {
        error =
            motor_error(grippers_in_batch ? "combined arm/gripper ControllerGroup MIT send failed"
                                          : "ControllerGroup MIT send failed");
      }
    }
  }

  // A failed send raises the consecutive failure count and marks every active side with the error;
  // no success bookkeeping happens.
  if (code != 0) {
    std::lock_guard lock(state_mutex_);
    ++send_failure_count_;
    for (std::uint8_t side = 0; side < 2; ++side) {
      if (side_active(side)) set_side_error_locked(side, error, true);
    }
    return false;
  }

  if (pv_mode) {
    // For MIT only the torque-limited arm commands are remembered, not the gripper entries.
    remember_sent_batch(pv_send_list_);
  } else {
    remember_sent_batch(torque_limited_mit_);
  }
  {
    std::lock_guard lock(state_mutex_);
    send_failure_count_ = 0;
    if (!pv_mode) record_mit_torque_limit_stats_locked(stats);
    // The motion is checked again under the lock because it may have changed since the snapshot.
    if (pv_mode && snapshot.tracking && active_motion_.state == TESSIMOR_MOTION_STATE_RUNNING &&
        (active_motion_.operation == TESSIMOR_OPERATION_MOVE_LINEAR ||
         active_motion_.operation == TESSIMOR_OPERATION_MOVE_CIRCULAR) &&
        active_motion_.approach_complete) {
      active_motion_.tracking_error_joint.clear();
      active_motion_.tracking_error_valid = tracking_valid;
      active_motion_.tracking_position_error = tracking_error;
      if (tracking_valid && tracking_motor != nullptr) {
        for (const NativeTrajectoryJoint& joint : active_motion_.joints) {
          if (joint.motor == tracking_motor) {
            active_motion_.tracking_error_joint = joint.name;
            break;
          }
        }
      }
    }
    for (std::uint8_t side = 0; side < 2; ++side) {
      if (!side_active(side)) continue;
      side_status_[side].healthy = true;
      side_status_[side].command_errors = 0;
    }
    if (snapshot.follow_active && follow_active_) refresh_follow_locked(snapshot);
    if (promote) {
      command_sent_ = true;
      ordinary_install_pending_ = false;
      if (state_ == TESSIMOR_RUNTIME_STATE_ENABLED) state_ = TESSIMOR_RUNTIME_STATE_RUNNING;
      // The command time advances only the first time a mailbox generation is sent, not on repeats
      // of it.
      if (active_mailbox_.transmitted_generation < generation) {
        active_mailbox_.transmitted_generation = generation;
        last_command_time_ = now;
      }
    }
  }
  commit_gripper_commands_sent(gripper_batch_, now);
  if (pv_mode) {
    record_control_trace(now, snapshot.mode, pv_send_list_.data(),
                         static_cast<std::uint32_t>(pv_send_list_.size()), nullptr, 0, true);
  } else {
    record_control_trace(now, snapshot.mode, nullptr, 0, torque_limited_mit_.data(),
                         static_cast<std::uint32_t>(torque_limited_mit_.size()), true);
  }
  if (at_end) update_trajectory_completion(now);
  return true;
}

}  // namespace tessimor
