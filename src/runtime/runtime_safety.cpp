/*
 * Handles the runtime's safety states and protective holds. enter_fault latches FAULT and may
 * prepare a hold and disable the hardware; enter_safe_stop moves to a non-latched SAFE_STOP with a
 * hold; enter_degraded marks a RUNNING runtime as DEGRADED. Each hold is computed by
 * prepare_protective_hold_locked from the position estimates, the latest feedback and the batch
 * that remember_sent_batch stored last. send_safe_hold_once then resends it. command_mutex_ is
 * always taken before state_mutex_, and a hold is prepared with the command mutex held and the
 * state mutex free, because preparing takes the state mutex itself.
 */
#include <algorithm>
#include <optional>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

// Prefers the backend's last error text, and uses the fallback when that text is null or empty.
std::string SafetyRuntime::motor_error(const std::string& fallback) const {
  const char* text = backend_->last_error_message();
  if (text != nullptr && text[0] != '\0') return text;
  return fallback;
}

// Called with the state mutex held; marks the side unhealthy and counts command errors and
// feedback failures separately.
void SafetyRuntime::set_side_error_locked(std::uint8_t side, const std::string& message,
                                          bool command_error) {
  SideFeedbackStatus& status = side_status_[side];
  status.healthy = false;
  status.message = message;
  if (command_error) {
    ++status.command_errors;
  } else {
    ++status.feedback_failures;
  }
}

void SafetyRuntime::stop_gravity_locked() {
  gravity_phase_ = 0;
  gravity_hold_snapshot_.clear();
  gravity_status_.active = 0;
  gravity_status_.phase = 0;
}

// True while a hardware transaction is in progress or once the runtime is READY or DISCONNECTED; a
// fault raised with yield_to_host then does nothing.
bool SafetyRuntime::host_took_over_locked() const {
  return hardware_transition_ || state_ == TESSIMOR_RUNTIME_STATE_READY ||
         state_ == TESSIMOR_RUNTIME_STATE_DISCONNECTED;
}

// Latches FAULT: ends the trajectory, drops pending and active arm commands, stops gravity and
// bimanual follow, sets each gripper's state and, when asked, disables the hardware while the
// grippers may stay held.
void SafetyRuntime::enter_fault(const std::string& reason, bool disable_hardware_requested,
                                bool protective_hold, bool yield_to_host) {
  // Held from the check to the fault, so that no disable runs in between: a fault latched over a
  // confirmed disable would refuse the next enable, and a hold prepared from its disabled motors
  // would fault their roles.
  std::unique_lock command(command_mutex_);
  if (yield_to_host) {
    std::lock_guard lock(state_mutex_);
    if (host_took_over_locked()) return;
  }
  std::string hold_error;
  bool prepared = false;
  // The hold is prepared before the state lock is taken, because preparing locks the state mutex
  // itself.
  if (protective_hold) prepared = prepare_protective_hold_locked(hold_error);

  {
    std::lock_guard lock(state_mutex_);
    // A disconnected runtime is never moved into FAULT.
    if (state_ == TESSIMOR_RUNTIME_STATE_DISCONNECTED) return;
    // An enable takes the transition under the state mutex alone, so it is looked at again here.
    if (yield_to_host && host_took_over_locked()) return;
    state_ = TESSIMOR_RUNTIME_STATE_FAULT;
    terminate_trajectory_locked(TESSIMOR_MOTION_STATE_FAULTED,
                                "trajectory terminated by Runtime fault: " + reason);
    fault_latched_ = true;
    disable_confirmed_ = false;
    // Only a fault that disables the motors itself owns the transition flag; clearing it here
    // would let the worker run inside a hardware transaction started by the host.
    if (disable_hardware_requested) hardware_transition_ = true;
    // An emergency stop in progress replaces the caller's reason.
    fault_reason_ = estop_ ? "emergency stop requested" : reason;
    safety_reason_.clear();
    if (protective_hold && !hold_error.empty()) fault_reason_ += "; protective hold: " + hold_error;
    clear_pending_arm_mailbox();
    active_mailbox_ = ArmMailbox{};
    stop_gravity_locked();
    reset_bimanual_follow_locked();
    next_hold_deadline_ = Clock::now();
    // Without a protective hold, every hold target is dropped; with one, the hold is active if the
    // arms were prepared or any gripper target is left.
    if (!protective_hold) {
      pv_hold_targets_.clear();
      mit_hold_targets_.clear();
      gripper_hold_.clear();
      protective_hold_active_ = false;
    } else {
      protective_hold_active_ = prepared || !gripper_hold_.empty();
    }
    // An existing gripper error faults the gripper; invalid feedback or no hold target faults it
    // with this reason; otherwise it holds, unless it is in relief.
    for (MotorRecord& record : motors_) {
      if (record.descriptor.gripper == 0) continue;
      const bool held = std::any_of(gripper_hold_.begin(), gripper_hold_.end(),
                                    [&](const TessimorMitCommand& command_entry) {
                                      return command_entry.motor == record.descriptor.handle;
                                    });
      if (!record.gripper_error.empty()) {
        record.gripper_state = kGripperFaulted;
      } else if (!record.gripper_feedback_valid || !held) {
        record.gripper_state = kGripperFaulted;
        record.gripper_error = reason;
      } else if (record.gripper_state != kGripperRelief) {
        record.gripper_state = kGripperHolding;
      }
    }
  }
  // The command lock is not held while the hardware disable runs; only short state-lock sections
  // follow.
  command.unlock();

  if (disable_hardware_requested) {
    bool keep_grippers_held = false;
    {
      std::lock_guard lock(state_mutex_);
      // Grippers stay held only when a hold was asked for, the fault gripper hold is configured as
      // 1, and gripper targets exist.
      keep_grippers_held =
          protective_hold && config_.fault_gripper_hold == 1 && !gripper_hold_.empty();
    }
    std::string disable_error;
    const bool ok = disable_hardware(keep_grippers_held, disable_error);
    std::lock_guard lock(state_mutex_);
    hardware_transition_ = false;
    // A disable counts as confirmed only if it succeeded and nothing was kept held; for example,
    // ok with grippers kept gives false.
    disable_confirmed_ = ok && !keep_grippers_held;
    pv_hold_targets_.clear();
    mit_hold_targets_.clear();
    if (!keep_grippers_held) gripper_hold_.clear();
    // Clearing the last batches means a later hold cannot fall back to a command sent before this
    // fault.
    last_sent_pv_.clear();
    last_sent_mit_.clear();
    // After the disable, only the grippers can remain in the hold.
    protective_hold_active_ = keep_grippers_held && !gripper_hold_.empty();
    if (!disable_error.empty()) fault_reason_ += "; disable: " + disable_error;
  }
  notify_worker();
}

namespace {

// Seconds since the steady clock's epoch, the timeline used by the position estimates.
double steady_seconds(SafetyRuntime::TimePoint time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Brings `estimate` up to the feedback in `reading`, decoded its age before `now_s`, of a motor
// whose drive's velocity unit is `velocity_scale` rad/s of its position.
void observe_reading(MotorPositionEstimate& estimate, const FeedbackReading& reading, double now_s,
                     float velocity_scale) {
  // A reading without both stats and state leaves the estimate unchanged.
  if (!reading.has_stats || !reading.has_state) return;
  // The sample time is now minus the feedback's age; for example, an age of 2000000 ns at now
  // 100.0 s gives 99.998 s.
  const double age_s = 1e-9 * static_cast<double>(reading.stats.age_ns);
  estimate.observe_feedback(reading.stats.feedback_count, now_s - age_s, reading.state.position,
                            reading.state.velocity, velocity_scale);
}

}  // namespace

// Returns null for an unknown motor or a gripper; position_estimates_ is indexed like motors_, so
// the pointer offset into motors_ picks the estimate.
MotorPositionEstimate* SafetyRuntime::estimate_after_feedback(void* motor, double now_s) {
  const MotorRecord* record = find_motor(motor);
  if (record == nullptr || record->descriptor.gripper != 0) return nullptr;
  MotorPositionEstimate& estimate =
      position_estimates_[static_cast<std::size_t>(record - motors_.data())];
  observe_reading(estimate, read_feedback(motor), now_s, velocity_scale(motor));
  return &estimate;
}

// Each estimate first takes in the latest feedback and then the sent target; only the last batch
// of one mode is kept, and the other mode's batch is cleared.
void SafetyRuntime::remember_sent_batch(const std::vector<TessimorPosVelCommand>& batch) {
  const double now_s = steady_seconds(Clock::now());
  for (const TessimorPosVelCommand& command : batch) {
    if (MotorPositionEstimate* estimate = estimate_after_feedback(command.motor, now_s)) {
      estimate->send_pv(now_s, command.position, command.velocity);
    }
  }
  std::lock_guard lock(state_mutex_);
  last_sent_pv_ = batch;
  last_sent_mit_.clear();
}

void SafetyRuntime::remember_sent_batch(const std::vector<TessimorMitCommand>& batch) {
  const double now_s = steady_seconds(Clock::now());
  for (const TessimorMitCommand& command : batch) {
    if (MotorPositionEstimate* estimate = estimate_after_feedback(command.motor, now_s)) {
      estimate->send_mit(now_s, command.position, command.velocity, command.kp, command.kd,
                         velocity_scale(command.motor));
    }
  }
  std::lock_guard lock(state_mutex_);
  last_sent_mit_ = batch;
  last_sent_pv_.clear();
}

// Takes the command mutex and then prepares the hold; the caller must not already hold it.
bool SafetyRuntime::prepare_protective_hold(std::string& error) {
  std::lock_guard command(command_mutex_);
  return prepare_protective_hold_locked(error);
}

// Copies shared state under the state lock, computes the targets without it, then publishes them
// under the lock; returns whether the current mode got any arm target, so a hold of grippers alone
// returns false.
bool SafetyRuntime::prepare_protective_hold_locked(std::string& error) {
  std::vector<TessimorPosVelCommand> pv_targets;
  std::vector<TessimorMitCommand> mit_targets;
  std::vector<TessimorMitCommand> gripper_targets;
  std::vector<void*> excluded;
  std::uint32_t mode = 0;
  {
    std::array<bool, 2> connected{};
    std::vector<TessimorMitCommand> gripper_list;
    std::vector<TessimorPosVelCommand> last_pv;
    std::vector<TessimorMitCommand> last_mit;
    {
      std::lock_guard lock(state_mutex_);
      mode = control_mode_;
      connected = {side_status_[0].connected, side_status_[1].connected};
      gripper_list = gripper_hold_;
      last_pv = last_sent_pv_;
      last_mit = last_sent_mit_;
    }
    const bool pv = mode == TESSIMOR_CONTROL_MODE_PV;
    const double now_s = steady_seconds(Clock::now());
    for (std::size_t index = 0; index < motors_.size(); ++index) {
      const MotorRecord& record = motors_[index];
      if (record.descriptor.gripper != 0) continue;
      void* handle = record.descriptor.handle;
      // Motors on a disconnected side are left out and their roles are faulted when the targets
      // are published.
      if (!connected[record.descriptor.side]) {
        excluded.push_back(handle);
        continue;
      }
      const FeedbackReading reading = read_feedback(handle);
      // A motor reporting any status other than 1 is left out; a motor without a state reading is
      // not left out here.
      if (reading.has_state && reading.state.status != 1) {
        excluded.push_back(handle);
        append_part(error, std::string(record.descriptor.role) +
                               ": excluded from protective hold because status=" +
                               std::to_string(reading.state.status));
        continue;
      }
      MotorPositionEstimate& estimate = position_estimates_[index];
      observe_reading(estimate, reading, now_s, velocity_scale(handle));
      const auto is_this_motor = [&](const auto& entry) { return entry.motor == handle; };
      // The commanded position comes only from the last batch of the current control mode.
      std::optional<float> commanded;
      if (pv) {
        auto found = std::find_if(last_pv.begin(), last_pv.end(), is_this_motor);
        if (found != last_pv.end()) commanded = found->position;
      } else {
        auto found = std::find_if(last_mit.begin(), last_mit.end(), is_this_motor);
        if (found != last_mit.end()) commanded = found->position;
      }
      // Where the commands since the last feedback have taken the motor; without commands since,
      // its feedback; never heard from, its last command.
      std::optional<float> position;
      // Position order: the estimate, used only when a command exists; then finite feedback; then
      // the last command.
      if (commanded) position = estimate.position_at(now_s);
      if (!position && reading.has_state && finite(reading.state.position)) {
        position = reading.state.position;
      }
      if (!position) position = commanded;
      // A motor with no usable position gets no target and a note in the error, but its role is
      // not faulted.
      if (!position) {
        append_part(error, std::string(record.descriptor.role) +
                               ": no feedback or last successful output for protective hold");
        continue;
      }
      // The estimate is anchored at the hold position, so later estimates start from it.
      estimate.hold_at(now_s, *position);
      if (pv) {
        pv_targets.push_back(TessimorPosVelCommand{handle, *position, config_.hold_velocity});
      } else {
        // MIT holds use zero velocity and zero torque with the descriptor's safe-hold gains; PV
        // holds use the configured hold velocity.
        mit_targets.push_back(TessimorMitCommand{handle, *position, 0.0F,
                                                 record.descriptor.safe_hold_kp,
                                                 record.descriptor.safe_hold_kd, 0.0F});
      }
    }
    // Only grippers already in the hold list keep a target, at their recorded position; an entry
    // that matches no gripper is dropped.
    for (const TessimorMitCommand& entry : gripper_list) {
      const MotorRecord* gripper = nullptr;
      for (const MotorRecord& record : motors_) {
        if (record.descriptor.gripper != 0 && record.descriptor.handle == entry.motor) {
          gripper = &record;
          break;
        }
      }
      if (gripper == nullptr) continue;
      if (!connected[gripper->descriptor.side]) {
        excluded.push_back(entry.motor);
        continue;
      }
      TessimorMotorState motor_state{};
      // A failed or invalid state read does not exclude the gripper; only a valid status other
      // than 1 does.
      if (backend_->get_state(entry.motor, &motor_state) == 0 && motor_state.valid != 0 &&
          motor_state.status != 1) {
        excluded.push_back(entry.motor);
        continue;
      }
      float kp = 0.0F;
      float kd = 0.0F;
      {
        std::lock_guard lock(state_mutex_);
        const MotorRecord::GripperForceProfile& profile = active_gripper_profile(*gripper);
        const float scale = gripper_gain_scale(*gripper);
        // Hold gains apply only when gripper_mode is 0 and force_level is nonzero; otherwise the
        // moving gains apply, and both are scaled.
        const bool hold_gains = gripper->gripper_mode == 0 && gripper->force_level != 0;
        kp = (hold_gains ? profile.hold_kp : profile.moving_kp) * scale;
        kd = (hold_gains ? profile.hold_kd : profile.moving_kd) * scale;
      }
      gripper_targets.push_back(
          TessimorMitCommand{entry.motor, entry.position, 0.0F, kp, kd, 0.0F});
    }
  }

  std::lock_guard lock(state_mutex_);
  pv_hold_targets_ = std::move(pv_targets);
  mit_hold_targets_ = std::move(mit_targets);
  gripper_hold_ = std::move(gripper_targets);
  // Excluded motors have their roles marked faulted only here, once the new targets are published.
  for (void* handle : excluded) mark_role_faulted_locked(handle);
  protective_hold_active_ =
      !pv_hold_targets_.empty() || !mit_hold_targets_.empty() || !gripper_hold_.empty();
  return mode == TESSIMOR_CONTROL_MODE_PV ? !pv_hold_targets_.empty() : !mit_hold_targets_.empty();
}

// Resends the stored hold once; it returns true without sending while a transaction is running or
// outside SAFE_HOLD, FAULT and SAFE_STOP.
bool SafetyRuntime::send_safe_hold_once(std::string& error) {
  std::uint32_t held_state = 0;
  bool arm_ok = true;
  {
    // The command transaction first: the lists below are its reserved scratch, so that a resend
    // allocates nothing.
    std::unique_lock command(command_mutex_);
    std::vector<TessimorPosVelCommand>& pv_targets = hold_resend_pv_;
    std::vector<TessimorMitCommand>& mit_targets = hold_resend_mit_;
    bool pv = false;
    bool list_was_empty = false;
    {
      std::lock_guard lock(state_mutex_);
      held_state = state_;
      if (hardware_transition_ || (held_state != TESSIMOR_RUNTIME_STATE_SAFE_HOLD &&
                                   held_state != TESSIMOR_RUNTIME_STATE_FAULT &&
                                   held_state != TESSIMOR_RUNTIME_STATE_SAFE_STOP)) {
        return true;
      }
      pv = control_mode_ == TESSIMOR_CONTROL_MODE_PV;
      pv_targets = pv_hold_targets_;
      mit_targets = mit_hold_targets_;
      // Emptiness is checked before powered-off motors are removed, so a list emptied only by that
      // removal sends nothing and is not an error.
      list_was_empty = pv ? pv_targets.empty() : mit_targets.empty();
      // Powered-off motors are never sent to.
      std::erase_if(pv_targets,
                    [&](const auto& entry) { return powered_off(entry.motor, powered_off_); });
      std::erase_if(mit_targets,
                    [&](const auto& entry) { return powered_off(entry.motor, powered_off_); });
    }
    // A side with no targets sends nothing and does not count as a failure.
    if (held_state == TESSIMOR_RUNTIME_STATE_FAULT) {
      // Each side is held on its own, so a failing side does not leave the other one unheld.
      for (std::uint8_t side = 0; side < 2; ++side) {
        int code = 0;
        bool any = false;
        if (pv) {
          std::vector<TessimorPosVelCommand>& batch = hold_side_pv_;
          batch.clear();
          for (const auto& entry : pv_targets) {
            const MotorRecord* record = find_motor(entry.motor);
            if (record != nullptr && record->descriptor.side == side) batch.push_back(entry);
          }
          any = !batch.empty();
          if (any)
            code = backend_->send_pos_vel(group_, batch.data(),
                                          static_cast<std::uint32_t>(batch.size()));
        } else {
          std::vector<TessimorMitCommand>& batch = hold_side_mit_;
          batch.clear();
          for (const auto& entry : mit_targets) {
            const MotorRecord* record = find_motor(entry.motor);
            if (record != nullptr && record->descriptor.side == side) batch.push_back(entry);
          }
          any = !batch.empty();
          if (any)
            code =
                backend_->send_mit(group_, batch.data(), static_cast<std::uint32_t>(batch.size()));
        }
        if (any && code != 0) {
          append_part(error, std::string(side_label(side)) + " protective hold send failed");
          arm_ok = false;
        }
      }
    } else {
      // Outside FAULT, an empty target list for the mode is an error.
      if (list_was_empty) {
        error = pv ? "no PV safe-hold target" : "no MIT safe-hold target";
        return false;
      }
      int code = 0;
      if (pv && !pv_targets.empty()) {
        code = backend_->send_pos_vel(group_, pv_targets.data(),
                                      static_cast<std::uint32_t>(pv_targets.size()));
      } else if (!pv && !mit_targets.empty()) {
        code = backend_->send_mit(group_, mit_targets.data(),
                                  static_cast<std::uint32_t>(mit_targets.size()));
      }
      arm_ok = code == 0;
    }
    // A send failure with no side message takes the backend's error text.
    if (!arm_ok && error.empty()) error = motor_error("safe-hold arm send failed");
  }

  std::string gripper_error;
  // The gripper hold is sent after the command lock is released, and its error is added to the
  // arm's error.
  const bool gripper_ok = send_gripper_hold_once(gripper_error);
  if (!gripper_error.empty()) append_part(error, gripper_error);
  return arm_ok && gripper_ok;
}

bool SafetyRuntime::powered_off(void* motor, const std::vector<void*>& set) const {
  return std::find(set.begin(), set.end(), motor) != set.end();
}

// Only a RUNNING runtime becomes DEGRADED; any other state is left as it is.
void SafetyRuntime::enter_degraded(const std::string& reason) {
  std::lock_guard lock(state_mutex_);
  if (state_ != TESSIMOR_RUNTIME_STATE_RUNNING) return;
  state_ = TESSIMOR_RUNTIME_STATE_DEGRADED;
  safety_reason_ = reason;
  fault_reason_.clear();
}

bool SafetyRuntime::enter_safe_stop(const std::string& reason, std::string& error) {
  const auto refused_locked = [&] {
    // Refused when the host has taken over or the runtime is in FAULT; this is checked again after
    // the hold is prepared.
    if (!host_took_over_locked() && state_ != TESSIMOR_RUNTIME_STATE_FAULT) return false;
    error = "runtime state changed before safe stop";
    return true;
  };
  // Looked at before the hold is prepared as well: a hold prepared from motors that a host
  // transaction disabled would fault their roles, and one prepared in FAULT would replace the
  // fault's own hold.
  std::lock_guard command(command_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    if (refused_locked()) return false;
  }
  // A failed preparation returns false, even though the targets it prepared and the roles it
  // faulted have already been published.
  if (!prepare_protective_hold_locked(error)) return false;
  const TimePoint now = Clock::now();
  std::lock_guard lock(state_mutex_);
  if (refused_locked()) return false;
  state_ = TESSIMOR_RUNTIME_STATE_SAFE_STOP;
  terminate_trajectory_locked(TESSIMOR_MOTION_STATE_FAULTED,
                              "trajectory terminated by safe stop: " + reason);
  // A safe stop is not latched, unlike a fault.
  fault_latched_ = false;
  fault_reason_.clear();
  safety_reason_ = reason;
  clear_pending_arm_mailbox();
  active_mailbox_ = ArmMailbox{};
  stop_gravity_locked();
  reset_bimanual_follow_locked();
  hold_failure_count_ = 0;
  next_hold_deadline_ = now;
  // The return reports whether any arm or gripper hold target is present.
  protective_hold_active_ =
      !pv_hold_targets_.empty() || !mit_hold_targets_.empty() ? true : !gripper_hold_.empty();
  return protective_hold_active_;
}

}  // namespace tessimor
