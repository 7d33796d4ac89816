/*
 * Takes the motors out of power, either on request or on an emergency stop, and records whether
 * every motor confirmed being disabled. disable marks a hardware transition and calls
 * disable_hardware, which runs four steps. First, an empty send in the current mode and a feedback
 * round act as a barrier. Second, a parallel disable pass runs per side. Third, feedback is polled
 * until each target reports disabled, with one retry pass. Fourth, the outcome goes into the
 * disable report. Afterwards disable clears all command state and picks READY or FAULT. estop
 * latches the fault at once and may send one hold command instead of disabling.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

bool contains(const std::vector<void*>& list, void* handle) {
  return std::find(list.begin(), list.end(), handle) != list.end();
}

}  // namespace

// Removes the targets estop needs for a current-position hold, along with the batches last sent;
// callers hold the state mutex.
void SafetyRuntime::drop_protective_hold_locked() {
  pv_hold_targets_.clear();
  mit_hold_targets_.clear();
  gripper_hold_.clear();
  last_sent_pv_.clear();
  last_sent_mit_.clear();
  protective_hold_active_ = false;
}

// Callers hold both the command and state mutexes, since the active mailbox is cleared too.
void SafetyRuntime::clear_command_state_locked() {
  drop_protective_hold_locked();
  clear_pending_arm_mailbox();
  active_mailbox_ = ArmMailbox{};
  stop_gravity_locked();
  reset_bimanual_follow_locked();
  command_sent_ = false;
  ordinary_install_pending_ = false;
  grace_expired_ = false;
  active_planning_token_ = 0;
  hardware_transition_ = false;
  gripper_command_generation_ = 0;
  gripper_generation_sent_ = 0;
}

void SafetyRuntime::disable() {
  std::lock_guard hardware(hardware_mutex_);
  bool latched_before = false;
  std::string previous_reason;
  {
    std::lock_guard command(command_mutex_);
    std::lock_guard lock(state_mutex_);
    if (state_ == TESSIMOR_RUNTIME_STATE_DISCONNECTED) {
      throw std::runtime_error("cannot disable a disconnected runtime");
    }
    // A fault already latched before this call is remembered so that its reason survives the state
    // reset below.
    latched_before = state_ == TESSIMOR_RUNTIME_STATE_FAULT && fault_latched_;
    previous_reason = fault_reason_;
    terminate_trajectory_locked(TESSIMOR_MOTION_STATE_CANCELLED,
                                "trajectory cancelled by Runtime disable");
    // Stops run_arm_control_cycle from sending while the motors are being disabled outside the
    // state mutex.
    hardware_transition_ = true;
  }

  std::string error;
  // Passing false disables every motor, grippers included.
  const bool ok = disable_hardware(false, error);

  {
    // The active mailbox belongs to the command-transaction mutex.
    std::lock_guard command(command_mutex_);
    std::lock_guard lock(state_mutex_);
    disable_confirmed_ = ok;
    clear_command_state_locked();
    if (ok) {
      powered_off_.clear();
      // A fault latched earlier keeps its state and gets its previous reason back after the reset.
      if (latched_before) {
        fault_reason_ = previous_reason;
      } else if (fault_latched_) {
        // A fault latched while the motors were being disabled stays; READY never carries a latch.
        state_ = TESSIMOR_RUNTIME_STATE_FAULT;
      } else {
        state_ = TESSIMOR_RUNTIME_STATE_READY;
        fault_reason_.clear();
        safety_reason_.clear();
        next_poll_deadline_ = Clock::now() + ready_poll_period();
      }
    } else {
      fault_latched_ = true;
      state_ = TESSIMOR_RUNTIME_STATE_FAULT;
      // Example: a previous reason "X" becomes "X; disable confirmation failed: <error>".
      fault_reason_ = latched_before && !previous_reason.empty()
                          ? previous_reason + "; disable confirmation failed: " + error
                          : "disable confirmation failed: " + error;
    }
  }
  notify_worker();
  if (!ok) throw std::runtime_error(error);
}

bool SafetyRuntime::disable_hardware(bool keep_grippers_held, std::string& error) {
  bool grippers_kept_held = false;
  // When the gripper hold succeeds, grippers leave the disable set. When it fails, the error is
  // kept and grippers are disabled with the rest.
  if (keep_grippers_held) {
    std::string hold_error;
    if (send_gripper_hold_once(hold_error)) {
      grippers_kept_held = true;
    } else {
      error = "gripper hold failed: " + hold_error;
    }
  }
  std::vector<const MotorRecord*> disable_set;
  for (const MotorRecord& record : motors_) {
    if (grippers_kept_held && record.descriptor.gripper != 0) continue;
    disable_set.push_back(&record);
  }

  std::vector<MissingMotor> unconfirmed;
  std::vector<void*> first_pass;
  std::vector<void*> retry_pass;
  bool retried = false;
  bool barrier = false;
  {
    std::lock_guard command(command_mutex_);
    std::string barrier_error;
    // A failed barrier does not stop the disable passes, but the method still returns false.
    barrier = establish_disable_barrier(barrier_error);
    if (!barrier) error = "disable queue barrier failed: " + barrier_error;

    disable_pass(disable_set, first_pass, error);
    std::string feedback_text;
    std::vector<const MotorRecord*> still_enabled = confirm_disabled(disable_set, feedback_text);
    if (!still_enabled.empty()) {
      retried = true;
      disable_pass(still_enabled, retry_pass, error);
      std::string second_text;
      // The second check covers the whole disable set again, not just the motors retried.
      // Unconfirmed motors get the CAN ID from their state, or 0.
      still_enabled = confirm_disabled(disable_set, second_text);
      for (const MotorRecord* record : still_enabled) {
        TessimorMotorState motor_state{};
        std::uint32_t can_id = 0;
        if (backend_->get_state(record->descriptor.handle, &motor_state) == 0 &&
            motor_state.valid != 0) {
          can_id = motor_state.can_id;
        }
        unconfirmed.push_back(MissingMotor{record->descriptor.side, can_id});
      }
      // The later feedback text replaces the first only when it is non-empty and motors are still
      // unconfirmed.
      if (!second_text.empty() && !unconfirmed.empty()) feedback_text = second_text;
      if (!unconfirmed.empty()) {
        if (!error.empty()) error += "; ";
        error += "disable feedback confirmation failed";
        if (!feedback_text.empty()) error += ": " + feedback_text;
        error += "; unconfirmed motors:";
        for (const MissingMotor& motor : unconfirmed) {
          error += " CH" + std::to_string(motor.side) + "/ID" + std::to_string(motor.can_id);
        }
      }
    }

    // Grippers of the disable set that now report disabled are idle.
    if (!grippers_kept_held) {
      // Backend reads happen before the state mutex is taken; only the state change is made under
      // it.
      std::vector<MotorRecord*> idle;
      for (MotorRecord& record : motors_) {
        if (record.descriptor.gripper == 0) continue;
        TessimorMotorState motor_state{};
        if (backend_->get_state(record.descriptor.handle, &motor_state) == 0 &&
            motor_state.valid != 0 && motor_state.status == 0) {
          idle.push_back(&record);
        }
      }
      std::lock_guard lock(state_mutex_);
      for (MotorRecord* record : idle) record->gripper_state = kGripperIdle;
    }
  }
  // Confirmation needs both the barrier and every targeted motor reporting disabled.
  const bool result = barrier && unconfirmed.empty();
  update_disable_report(result, barrier, unconfirmed, first_pass, retry_pass, retried,
                        grippers_kept_held, error);
  return result;
}

void SafetyRuntime::disable_pass(const std::vector<const MotorRecord*>& set,
                                 std::vector<void*>& accepted, std::string& error) {
  std::array<std::vector<void*>, 2> side_accepted;
  std::array<std::vector<std::string>, 2> side_errors;
  // Both sides are visited regardless of which are active. Each thread appends only to its own
  // side's vectors. Accepted handles are then merged with side 0 first.
  run_on_sides(true, true, [&](std::uint8_t side) {
    for (const MotorRecord* record : set) {
      if (record->descriptor.side != side) continue;
      if (backend_->disable_motor(record->descriptor.handle) == 0) {
        side_accepted[side].push_back(record->descriptor.handle);
      } else {
        side_errors[side].push_back(std::string(side == 0 ? "CH0/" : "CH1/") +
                                    record->descriptor.role + ": " +
                                    motor_error("motor disable failed"));
      }
    }
  });
  for (std::uint8_t side = 0; side < 2; ++side) {
    accepted.insert(accepted.end(), side_accepted[side].begin(), side_accepted[side].end());
    for (const std::string& text : side_errors[side]) {
      append_part(error, text);
      std::lock_guard lock(state_mutex_);
      set_side_error_locked(side, text, true);
    }
  }
}

std::vector<const MotorRecord*> SafetyRuntime::confirm_disabled(
    const std::vector<const MotorRecord*>& set, std::string& feedback_text) {
  // Polls feedback until every motor in set is confirmed or the feedback timeout has passed, and
  // returns the motors still unconfirmed.
  const TimePoint deadline = Clock::now() + milliseconds_ns(config_.feedback_timeout_ms);
  for (;;) {
    const auto remaining = deadline - Clock::now();
    // Each round's request gets the remaining time, truncated to milliseconds, with at least 1:
    // 37.8 ms gives 37 and 1.5 ms gives 1.
    const std::uint32_t timeout =
        remaining < std::chrono::milliseconds(2)
            ? 1U
            : static_cast<std::uint32_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
    std::vector<MissingMotor> missing;
    std::string text;
    const bool requested = request_feedback_parallel(timeout, missing, text, nullptr);
    std::vector<const MotorRecord*> unconfirmed;
    for (const MotorRecord* record : set) {
      const FeedbackReading reading = read_feedback(record->descriptor.handle);
      const bool listed_missing =
          reading.has_state &&
          std::any_of(missing.begin(), missing.end(), [&](const MissingMotor& entry) {
            return entry.side == record->descriptor.side && entry.can_id == reading.state.can_id;
          });
      // A motor stays unconfirmed when the request failed without naming any motor, when its
      // reading is stale or stateless, when its side and CAN ID are listed missing, or when its
      // status is not 0.
      if ((!requested && missing.empty()) || !reading.fresh || !reading.has_state ||
          listed_missing || reading.state.status != 0) {
        unconfirmed.push_back(record);
      }
    }
    if (unconfirmed.empty()) return unconfirmed;
    if (!text.empty()) feedback_text = text;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The deadline is checked after a 1 ms pause, so at least one round always runs.
    if (Clock::now() >= deadline) return unconfirmed;
  }
}

bool SafetyRuntime::establish_disable_barrier(std::string& error) {
  std::uint32_t mode = 0;
  {
    std::lock_guard lock(state_mutex_);
    mode = control_mode_;
  }
  // The empty send uses the current control mode's send path before feedback is requested.
  const int code = mode == TESSIMOR_CONTROL_MODE_MIT ? backend_->send_mit(group_, nullptr, 0)
                                                     : backend_->send_pos_vel(group_, nullptr, 0);
  if (code != 0) {
    error = motor_error("controller group drain failed");
    return false;
  }
  std::string text;
  // Two feedback rounds are tried and the first success is enough; the error keeps the last
  // round's text.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<MissingMotor> missing;
    text.clear();
    if (request_feedback_parallel(config_.feedback_timeout_ms, missing, text, nullptr)) return true;
  }
  error = text.empty() ? "feedback marker timed out" : text;
  return false;
}

void SafetyRuntime::update_disable_report(bool confirmed, bool barrier_established,
                                          const std::vector<MissingMotor>& unconfirmed,
                                          const std::vector<void*>& first_pass_accepted,
                                          const std::vector<void*>& retry_accepted, bool retried,
                                          bool grippers_kept_held, const std::string& message) {
  DisableReport report{};
  report.struct_size = sizeof(DisableReport);
  report.confirmed = confirmed ? 1 : 0;
  report.barrier_established = barrier_established ? 1 : 0;
  report.retried = retried ? 1 : 0;
  for (const MotorRecord& record : motors_) {
    // Grippers that were kept held count neither as targeted, confirmed nor not confirmed.
    if (!(grippers_kept_held && record.descriptor.gripper != 0)) ++report.targeted_motor_count;
  }
  report.unconfirmed_count =
      static_cast<std::uint32_t>(std::min<std::size_t>(unconfirmed.size(), 32));
  for (std::uint32_t i = 0; i < report.unconfirmed_count; ++i) {
    report.unconfirmed_sides[i] = unconfirmed[i].side;
    report.unconfirmed_can_ids[i] = unconfirmed[i].can_id;
  }
  report.motor_count = static_cast<std::uint32_t>(std::min<std::size_t>(motors_.size(), 32));
  for (std::uint32_t i = 0; i < report.motor_count; ++i) {
    const MotorRecord& record = motors_[i];
    DisableReportMotor& entry = report.motors[i];
    entry.side = record.descriptor.side;
    copy_text(entry.role, sizeof(entry.role), record.descriptor.role);
    entry.disable_sent = contains(first_pass_accepted, record.descriptor.handle) ? 1 : 0;
    entry.retry_sent = contains(retry_accepted, record.descriptor.handle) ? 1 : 0;
    const FeedbackReading reading = read_feedback(record.descriptor.handle);
    fill_report_feedback(reading, entry);
    const bool kept_held = grippers_kept_held && record.descriptor.gripper != 0;
    const bool listed =
        reading.has_state &&
        std::any_of(unconfirmed.begin(), unconfirmed.end(), [&](const MissingMotor& motor) {
          return motor.side == record.descriptor.side && motor.can_id == reading.state.can_id;
        });
    // Confirmed only with fresh feedback, status 0, no match in the unconfirmed list, and a motor
    // that was actually disabled.
    entry.confirmed_disabled =
        entry.feedback_fresh != 0 && entry.status == 0 && !listed && !kept_held ? 1 : 0;
    if (entry.confirmed_disabled != 0) {
      ++report.confirmed_motor_count;
    } else if (!kept_held) {
      ++report.not_confirmed_motor_count;
    }
  }
  copy_text(report.message, sizeof(report.message), message);
  std::lock_guard lock(state_mutex_);
  last_disable_report_ = report;
  unconfirmed_disable_roles_.clear();
  // Stored as "CH<side>/ID<can id>", for example "CH0/ID3"; connect clears this list.
  for (const MissingMotor& motor : unconfirmed) {
    unconfirmed_disable_roles_.push_back("CH" + std::to_string(motor.side) + "/ID" +
                                         std::to_string(motor.can_id));
  }
}

DisableReport SafetyRuntime::last_disable_report() const {
  std::lock_guard lock(state_mutex_);
  return last_disable_report_;
}

void SafetyRuntime::estop() {
  // Counted before waiting for a running hardware transaction, so that an enable confirmation in
  // progress gives way at once instead of keeping the host from stopping the arms.
  pending_estops_.fetch_add(1);
  std::lock_guard hardware(hardware_mutex_);
  // Uncounted on every way out, before the hardware-transaction mutex is released: the transaction
  // that takes it next must not see this stop as still pending.
  struct PendingEstop {
    std::atomic<std::uint32_t>& count;
    ~PendingEstop() { count.fetch_sub(1); }
  } pending{pending_estops_};
  bool may_be_powered = false;
  bool confirmed_before = false;
  {
    std::lock_guard lock(state_mutex_);
    // A repeated stop only re-latches the fault and its reason; the hardware work of the first
    // stop is not repeated.
    if (estop_) {
      fault_latched_ = true;
      fault_reason_ = "emergency stop requested";
      safety_reason_.clear();
      return;
    }
    fault_latched_ = true;
    estop_ = true;
    fault_reason_ = "emergency stop requested";
    safety_reason_.clear();
    // A disconnected runtime just keeps the latched stop, so a later connect starts in FAULT.
    if (state_ == TESSIMOR_RUNTIME_STATE_DISCONNECTED) return;
    // Motors count as possibly powered unless disabling was confirmed or the runtime is READY.
    may_be_powered = !disable_confirmed_ && state_ != TESSIMOR_RUNTIME_STATE_READY;
    confirmed_before = disable_confirmed_;
  }
  enter_fault("emergency stop requested", false, may_be_powered);
  // When nothing may be powered, the disable confirmation and reason from before enter_fault are
  // put back and no hold is sent.
  if (!may_be_powered) {
    std::lock_guard lock(state_mutex_);
    disable_confirmed_ = confirmed_before;
    fault_reason_ = "emergency stop requested";
    return;
  }
  bool hold_available = false;
  {
    std::lock_guard command(command_mutex_);
    std::lock_guard lock(state_mutex_);
    // A hold needs targets for the current mode. drop_protective_hold_locked clears them, so none
    // exist after a disable.
    hold_available = control_mode_ == TESSIMOR_CONTROL_MODE_PV ? !pv_hold_targets_.empty()
                                                               : !mit_hold_targets_.empty();
    last_sent_pv_.clear();
    last_sent_mit_.clear();
  }
  std::string failure;
  if (!hold_available) {
    failure = "emergency stop current-position hold is unavailable";
  } else {
    std::string hold_error;
    if (send_safe_hold_once(hold_error)) return;
    failure = "emergency stop initial hold failed";
    if (!hold_error.empty()) failure += ": " + hold_error;
  }
  {
    std::lock_guard lock(state_mutex_);
    // The failure is appended only once even if it is raised again.
    if (fault_reason_.find(failure) == std::string::npos) fault_reason_ += "; " + failure;
  }
  throw std::runtime_error(failure);
}

}  // namespace tessimor
