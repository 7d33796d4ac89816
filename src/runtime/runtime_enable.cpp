/*
 * Enables the arms in PV or MIT control mode, either on hardware or, when the backend cannot power
 * motors, in software only. enable holds hardware_mutex_ for the whole call and sets
 * hardware_transition_ and enabling_ under state_mutex_. On hardware it then reads initial
 * feedback, seeds the mailbox, powers each active side, resets runtime state and sends a first
 * hold. It then clears hardware_transition_ so the worker runs, and waits until every motor
 * reports status 1 before clearing enabling_. Any exception on that path goes through fail_enable,
 * which latches a fault, rolls back by disabling hardware and rethrows; each outcome is stored as
 * an EnableReport.
 */
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// Same text as the emergency stop's fault reason: the confirmation gives way to a requested stop.
constexpr const char* kEmergencyStopRequested = "emergency stop requested";

// Formats the value as lowercase hex with no prefix, so 26 becomes "1a"; snprintf cuts the text to
// fit the 16-byte buffer.
std::string hex(unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%x", value);
  return buffer;
}

// Any side other than 0 is labelled as channel 1.
const char* side_prefix(std::uint8_t side) { return side == 0 ? "CH0/" : "CH1/"; }

}  // namespace

void SafetyRuntime::enable(std::uint32_t mode) {
  // Held for the whole call, so other hardware transitions wait until this enable succeeds or its
  // rollback ends.
  std::lock_guard hardware(hardware_mutex_);
  // The mode is checked before any state is touched, so a bad mode leaves the runtime unchanged.
  if (mode != TESSIMOR_CONTROL_MODE_PV && mode != TESSIMOR_CONTROL_MODE_MIT) {
    throw std::invalid_argument("control mode must be PV or MIT");
  }
  {
    std::unique_lock lock(state_mutex_);
    const bool enableable = state_ == TESSIMOR_RUNTIME_STATE_READY ||
                            state_ == TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED;
    // The flags are copied and state_mutex_ is released first because refuse_enable locks it again
    // to read the fault details. refuse_enable always throws, so the flags below are never set on
    // a refused call.
    if (!enableable || fault_latched_ || hardware_transition_) {
      const std::uint32_t state = state_;
      const bool latched = fault_latched_;
      const bool transition = hardware_transition_;
      lock.unlock();
      refuse_enable(state, latched, transition);
    }
    // Both flags are set under the same lock as the check, so a second enable that reaches this
    // point sees a transition in progress and is refused.
    hardware_transition_ = true;
    enabling_ = true;
  }

  if (!backend_->can_enable_all()) {
    software_only_enable(mode);
    return;
  }

  // Declared outside the try so that fail_enable can put the motors that gave no feedback into the
  // failure report.
  std::vector<MissingMotor> missing;
  try {
    std::string text;
    // The mailbox below is seeded from this feedback, so enabling stops here if any position is
    // missing.
    if (!request_feedback_parallel(config_.feedback_timeout_ms, missing, text, nullptr)) {
      throw std::runtime_error("initial position feedback failed: " + text);
    }
    {
      std::lock_guard command(command_mutex_);
      initialize_arm_mailbox_from_feedback(mode, false);
    }

    // Each side's lambda writes only its own slot, and the backend's message is read right after
    // its own failing call.
    std::array<int, 2> codes{0, 0};
    std::array<std::string, 2> texts;
    run_on_sides(left_active_, right_active_, [&](std::uint8_t side) {
      codes[side] = backend_->enable_all(side_context(side));
      if (codes[side] != 0) {
        const char* backend_text = backend_->last_error_message();
        if (backend_text != nullptr && backend_text[0] != '\0') texts[side] = backend_text;
      }
    });
    std::string power_error;
    for (std::uint8_t side = 0; side < 2; ++side) {
      // Inactive sides and zero results are skipped. Failures on both sides are joined into one
      // message before throwing.
      if (!side_active(side) || codes[side] == 0) continue;
      std::string part = std::string(side_label(side)) + " enable failed";
      if (!texts[side].empty()) part += ": " + texts[side];
      append_part(power_error, part);
    }
    if (!power_error.empty()) throw std::runtime_error(power_error);

    // Runtime state is reset only after power-on succeeded on every active side.
    initialize_enabled_state(mode);
    seed_gripper_targets_from_feedback(true);
    if (!send_initial_hold(mode, text)) throw std::runtime_error(text);
    {
      // hardware_transition_ is cleared before the worker is woken so that it can run cycles
      // during the confirmation, while enabling_ stays set.
      std::lock_guard lock(state_mutex_);
      hardware_transition_ = false;
    }
    notify_worker();

    const TimePoint deadline = Clock::now() + milliseconds_ns(config_.enable_grace_ms);
    // Waits at most enable_grace_ms for every motor to report enabled; the loop may also end early
    // on a stop or a state change.
    if (!confirm_enabled_feedback(deadline, missing, text)) throw std::runtime_error(text);
    bool enabled = false;
    {
      // The worker may have stopped the arms after the confirmation's last look.
      std::lock_guard lock(state_mutex_);
      enabled = still_enabled_locked(text);
      // enabling_ is cleared under the same lock as the final state check, so no stop can land
      // between the two.
      if (enabled) enabling_ = false;
    }
    if (!enabled) throw std::runtime_error(text);
    update_enable_report(true, false, missing, "");
  } catch (const std::exception& failure) {
    // fail_enable always throws, so enable never returns normally after a failure.
    fail_enable(failure.what(), missing);
  }
}

// Builds the refusal message from a snapshot taken under state_mutex_. The roles are
// faulted_roles_ plus any last-operation detail not already listed. Each role is matched to the
// first motor whose descriptor role or stable role equals it, and its status code is shown only
// when get_state returns 0 and the state is valid. In every other case the status reads
// "unavailable".
void SafetyRuntime::refuse_enable(std::uint32_t state, bool fault_latched, bool transition) {
  std::string fault_reason;
  std::string safety_reason;
  std::vector<std::string> roles;
  {
    std::lock_guard lock(state_mutex_);
    fault_reason = fault_reason_;
    safety_reason = safety_reason_;
    roles = faulted_roles_;
    for (const std::string& detail : last_operation_.details) {
      if (std::find(roles.begin(), roles.end(), detail) == roles.end()) roles.push_back(detail);
    }
  }
  std::string message =
      std::string("current_state=") + state_name(state) +
      ", expected_states=[READY, PARTIALLY_ENABLED]" +
      ", fault_latched=" + (fault_latched ? "true" : "false") +
      ", hardware_transition=" + (transition ? "true" : "false") +
      ", fault_source=" + (fault_reason.rfind("connect detected", 0) == 0 ? "connect" : "runtime") +
      ", fault_reason=" + (fault_reason.empty() ? "<none>" : fault_reason) +
      ", safety_reason=" + (safety_reason.empty() ? "<none>" : safety_reason) + ", motor_faults=[";
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i > 0) message += ", ";
    std::string status = "unavailable";
    for (const MotorRecord& record : motors_) {
      const std::string descriptor_role(record.descriptor.role);
      if (descriptor_role != roles[i] && stable_motor_role(record) != roles[i]) continue;
      TessimorMotorState motor_state{};
      if (backend_->get_state(record.descriptor.handle, &motor_state) == 0 &&
          motor_state.valid != 0) {
        status = std::to_string(motor_state.status);
      }
      break;
    }
    message += roles[i] + "(status_code=" + status + ")";
  }
  message += "]";
  // Always throws, so callers never continue after calling this.
  throw InvalidRuntimeState(message);
}

// Runs with no feedback request, power-on, initial hold or confirmation. On success both
// transition flags are cleared and an empty-missing success report is stored. On an exception the
// flags are cleared and the exception is rethrown, with no fault latch and no rollback.
void SafetyRuntime::software_only_enable(std::uint32_t mode) {
  try {
    {
      std::lock_guard command(command_mutex_);
      initialize_arm_mailbox_from_feedback(mode, true);
    }
    initialize_enabled_state(mode);
    seed_gripper_targets_from_feedback(false);
    {
      std::lock_guard lock(state_mutex_);
      hardware_transition_ = false;
      enabling_ = false;
    }
    update_enable_report(true, false, {}, "");
    notify_worker();
  } catch (...) {
    std::lock_guard lock(state_mutex_);
    hardware_transition_ = false;
    enabling_ = false;
    throw;
  }
}

// Locks command_mutex_ before state_mutex_, the same order the rest of the runtime uses.
// hardware_transition_ stays true during the rollback, so any enable attempted meanwhile is
// refused.
void SafetyRuntime::fail_enable(const std::string& failure,
                                const std::vector<MissingMotor>& missing) {
  {
    std::lock_guard command(command_mutex_);
    std::lock_guard lock(state_mutex_);
    state_ = TESSIMOR_RUNTIME_STATE_FAULT;
    fault_latched_ = true;
    hardware_transition_ = true;
    disable_confirmed_ = false;
    fault_reason_ = "runtime enable failed: " + failure;
    clear_pending_arm_mailbox();
    // Clearing both the pending and active mailboxes leaves the worker nothing to send to motors
    // that are being disabled.
    active_mailbox_ = ArmMailbox{};
    // A hold that the worker prepared when it stopped the arms during the confirmation must not
    // be resent to the motors that the rollback disables.
    drop_protective_hold_locked();
  }
  // The report is stored before the rollback with rollback_confirmed at 0 and is patched below
  // once disable_hardware returns.
  update_enable_report(false, false, missing, failure);
  std::string rollback;
  const bool rolled_back = disable_hardware(false, rollback);
  {
    std::lock_guard lock(state_mutex_);
    disable_confirmed_ = rolled_back;
    last_enable_report_.rollback_confirmed = rolled_back ? 1 : 0;
    hardware_transition_ = false;
    enabling_ = false;
    if (!rollback.empty()) fault_reason_ += "; rollback: " + rollback;
  }
  notify_worker();
  // The caller's exception carries the same combined text that is appended to fault_reason_.
  throw std::runtime_error(rollback.empty() ? failure : failure + "; rollback: " + rollback);
}

// Puts the runtime into ENABLED and resets every counter, hold list, deadline and per-motor
// gripper and grasp field under state_mutex_. Grippers start as reached, with speed 1000, their
// descriptor's maximum speed and force level 5. The health, gripper and control deadlines are set
// to now, so their first checks fall due on the worker's first cycle.
void SafetyRuntime::initialize_enabled_state(std::uint32_t mode) {
  std::lock_guard lock(state_mutex_);
  const TimePoint now = Clock::now();
  control_mode_ = mode;
  state_ = TESSIMOR_RUNTIME_STATE_ENABLED;
  // A raw set submitted before the enable must not be sent after it.
  clear_pending_arm_mailbox();
  safety_reason_.clear();
  disable_confirmed_ = false;
  command_sent_ = false;
  ordinary_install_pending_ = false;
  grace_expired_ = false;
  active_planning_token_ = 0;
  gripper_command_generation_ = 0;
  gripper_generation_sent_ = 0;
  enable_time_ = now;
  last_command_time_ = TimePoint{};
  send_failure_count_ = 0;
  feedback_miss_count_ = 0;
  hold_failure_count_ = 0;
  pv_hold_targets_.clear();
  mit_hold_targets_.clear();
  gripper_hold_.clear();
  powered_off_.clear();
  for (MotorRecord& record : motors_) {
    record.grasp_position_valid = false;
    record.grasp_hold_valid = false;
    record.stall_since = TimePoint{};
    record.contact_since = TimePoint{};
    record.relief_started_at = TimePoint{};
    record.last_gripper_cycle = TimePoint{};
    record.position_history.clear();
    record.gripper_active = false;
    record.grasp_detected = false;
    record.grasp_holding = false;
    record.contact_torque_reached = false;
    record.gripper_error.clear();
    record.gripper_state = record.descriptor.gripper != 0 ? kGripperReached : kGripperIdle;
    if (record.descriptor.gripper != 0) {
      record.speed = 1000.0F;
      record.speed_rad_s = record.descriptor.gripper_max_speed;
      record.force_level = 5;
    }
  }
  next_poll_deadline_ = TimePoint{};
  next_health_deadline_ = now;
  next_gripper_deadline_ = now;
  next_control_deadline_ = now;
  stop_gravity_locked();
  gravity_cycle_counter_ = 0;
  gravity_status_ = TessimorGravityCompensationStatus{};
  // Set after the reset above, which zeroed it along with the rest of the status.
  gravity_status_.struct_size = sizeof(TessimorGravityCompensationStatus);
  reset_bimanual_follow_locked();
}

// Sends the active mailbox's arm batch for the given mode and records it as sent. The gripper
// holds then go out as MIT commands in both modes; they are copied under state_mutex_ and sent
// without it. An empty gripper list sends nothing and succeeds.
bool SafetyRuntime::send_initial_hold(std::uint32_t mode, std::string& error) {
  std::lock_guard command(command_mutex_);
  if (mode == TESSIMOR_CONTROL_MODE_PV) {
    const auto& list = active_mailbox_.pv_commands;
    if (backend_->send_pos_vel(group_, list.data(), static_cast<std::uint32_t>(list.size())) != 0) {
      error = motor_error("initial arm hold send failed");
      return false;
    }
    remember_sent_batch(list);
  } else {
    const auto& list = active_mailbox_.mit_commands;
    if (backend_->send_mit(group_, list.data(), static_cast<std::uint32_t>(list.size())) != 0) {
      error = motor_error("initial arm hold send failed");
      return false;
    }
    remember_sent_batch(list);
  }
  std::vector<TessimorMitCommand> grippers;
  {
    std::lock_guard lock(state_mutex_);
    grippers = gripper_hold_;
  }
  if (!grippers.empty() && backend_->send_mit(group_, grippers.data(),
                                              static_cast<std::uint32_t>(grippers.size())) != 0) {
    error = motor_error("initial gripper hold send failed");
    return false;
  }
  return true;
}

// Polls until every motor reports status 1 or the deadline passes. Each pass first checks for a
// pending emergency stop and whether the state is still ENABLED. Any status above 1 fails at once.
// A motor at status 0 gets a single enable retry for the whole call, tracked in retried, when the
// backend supports per-motor enable. The error returned is the latest problem seen.
bool SafetyRuntime::confirm_enabled_feedback(TimePoint deadline, std::vector<MissingMotor>& missing,
                                             std::string& error) {
  std::vector<void*> retried;
  std::string last_problem;
  for (;;) {
    // A requested emergency stop waits for this transaction; end it now through the enable's own
    // failure path so that the stop can proceed.
    if (pending_estops_.load() != 0) {
      error = kEmergencyStopRequested;
      return false;
    }
    {
      std::lock_guard lock(state_mutex_);
      if (!still_enabled_locked(error)) return false;
    }
    const TimePoint now = Clock::now();
    if (now >= deadline) {
      error = last_problem.empty() ? "enable grace expired before all motors reported ENABLED"
                                   : last_problem;
      return false;
    }
    const auto left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Each poll waits for min(feedback_timeout_ms, time left), but never less than 1 ms. For
    // example, with a 20 ms feedback timeout and 5 ms left the poll waits 5 ms; with 0.4 ms left
    // left_ms truncates to 0 and the poll still waits 1 ms.
    const std::uint32_t timeout = static_cast<std::uint32_t>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(config_.feedback_timeout_ms, left_ms)));
    std::vector<MissingMotor> poll_missing;
    std::string poll_text;
    bool all_confirmed = request_feedback_parallel(timeout, poll_missing, poll_text, nullptr);
    // Only the latest poll's missing list is kept, so the failure report shows the state at the
    // last attempt.
    missing = poll_missing;
    if (!poll_text.empty()) last_problem = poll_text;

    std::string poll_problem;
    std::array<std::vector<const MotorRecord*>, 2> retry;
    for (const MotorRecord& record : motors_) {
      const std::uint8_t side = record.descriptor.side;
      const std::string label = std::string(side_prefix(side)) + record.descriptor.role;
      const FeedbackReading reading = read_feedback(record.descriptor.handle);
      const TessimorMotorState& motor_state = reading.state;
      if (!reading.fresh || !reading.has_state) {
        all_confirmed = false;
        if (poll_problem.empty()) poll_problem = label + ": enabled feedback is missing or stale";
        continue;
      }
      if (motor_state.status > 1) {
        error = label + ": motor ID " + std::to_string(motor_state.can_id) + " reported status 0x" +
                hex(motor_state.status);
        return false;
      }
      if (motor_state.status == 1) continue;
      // Retries are grouped by side so that run_on_sides can issue each side's retries on its own
      // channel.
      if (backend_->can_enable_motor() &&
          std::find(retried.begin(), retried.end(), record.descriptor.handle) == retried.end()) {
        retried.push_back(record.descriptor.handle);
        retry[side].push_back(&record);
      }
      all_confirmed = false;
      if (poll_problem.empty()) {
        poll_problem =
            label + ": motor ID " + std::to_string(motor_state.can_id) + " is not enabled";
      }
    }
    if (all_confirmed) return true;
    if (!poll_problem.empty()) last_problem = poll_problem;

    std::array<std::string, 2> retry_error;
    // On each side the first failed retry ends that side's remaining retries. If both sides fail,
    // the left side's error is the one returned.
    run_on_sides(!retry[0].empty(), !retry[1].empty(), [&](std::uint8_t side) {
      for (const MotorRecord* record : retry[side]) {
        if (backend_->enable_motor(record->descriptor.handle) == 0) continue;
        retry_error[side] = std::string(side_prefix(side)) + record->descriptor.role +
                            ": one-shot enable retry failed";
        const char* text = backend_->last_error_message();
        if (text != nullptr && text[0] != '\0') retry_error[side] += std::string(": ") + text;
        return;
      }
    });
    for (const std::string& text : retry_error) {
      if (!text.empty()) {
        error = text;
        return false;
      }
    }
    // A 1 ms pause between passes keeps the loop from spinning when a poll returns early.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The caller must hold state_mutex_. When the runtime has left ENABLED, the fault reason is used
// if a fault is latched and the safety reason otherwise.
bool SafetyRuntime::still_enabled_locked(std::string& error) const {
  if (state_ == TESSIMOR_RUNTIME_STATE_ENABLED) return true;
  const std::string& reason = fault_latched_ ? fault_reason_ : safety_reason_;
  error = std::string("enable confirmation ended in ") + state_name(state_);
  if (!reason.empty()) error += ": " + reason;
  return false;
}

// Builds the report without state_mutex_ and takes the lock only to store it. Both the missing
// list and the motor entries are capped at 32. A motor counts as enabled when its state reports
// status 1, and as unconfirmed unless its feedback is both fresh and enabled.
void SafetyRuntime::update_enable_report(bool succeeded, bool rollback_confirmed,
                                         const std::vector<MissingMotor>& missing,
                                         const std::string& message) {
  EnableReport report{};
  report.struct_size = sizeof(EnableReport);
  report.succeeded = succeeded ? 1 : 0;
  report.rollback_confirmed = rollback_confirmed ? 1 : 0;
  report.motor_count = static_cast<std::uint32_t>(motors_.size());
  report.missing_count = static_cast<std::uint32_t>(std::min<std::size_t>(missing.size(), 32));
  for (std::uint32_t i = 0; i < report.missing_count; ++i) {
    report.missing_sides[i] = missing[i].side;
    report.missing_motor_ids[i] = missing[i].can_id;
  }
  report.entry_count = static_cast<std::uint32_t>(std::min<std::size_t>(motors_.size(), 32));
  for (std::uint32_t i = 0; i < report.entry_count; ++i) {
    const MotorRecord& record = motors_[i];
    EnableReportMotor& entry = report.motors[i];
    entry.side = record.descriptor.side;
    copy_text(entry.role, sizeof(entry.role), record.descriptor.role);
    const FeedbackReading reading = read_feedback(record.descriptor.handle);
    fill_report_feedback(reading, entry);
    entry.enabled = reading.has_state && reading.state.status == 1 ? 1 : 0;
    if (entry.enabled != 0) ++report.enabled_count;
    if (!(entry.feedback_fresh != 0 && entry.enabled != 0)) ++report.unconfirmed_count;
  }
  copy_text(report.message, sizeof(report.message), message);
  std::lock_guard lock(state_mutex_);
  last_enable_report_ = report;
}

// Returns a copy, so callers never see a report that is only half written.
EnableReport SafetyRuntime::last_enable_report() const {
  std::lock_guard lock(state_mutex_);
  return last_enable_report_;
}

}  // namespace tessimor
