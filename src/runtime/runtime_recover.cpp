/*
 * Recovers the runtime from a fault or a disconnect as one hardware transaction, run while
 * hardware_mutex_ is held. recover() reconnects a disconnected runtime, then runs three steps in
 * order: recover_take_over latches FAULT, disables every motor and clears native faults;
 * recover_validate checks that disabled feedback is complete and fresh, configures the control
 * mode and measures how far the arms are from zero; recover_zero_return enables the motors and
 * waits for every arm joint to settle at calibrated zero. A final disable then leaves the runtime
 * READY. Any failing step calls fail_recover, which disables the hardware, latches FAULT with a
 * message and a code, and throws.
 */
#include "runtime/runtime_recover.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// Each pass of the zero-return wait sleeps this long before asking for feedback.
constexpr std::chrono::milliseconds kZeroPollPeriod{10};
// A joint counts as at zero only when it is within this distance of zero and below kZeroVelocity.
constexpr float kZeroPosition = 0.02F;  // rad
constexpr float kZeroVelocity = 0.05F;  // rad/s

}  // namespace

std::chrono::milliseconds zero_return_timeout(float largest_distance, float reference_velocity) {
  constexpr std::chrono::milliseconds kShortest{5'000};
  constexpr std::chrono::milliseconds kLongest{120'000};
  // The comparison is negated so that a NaN velocity also gets the longest timeout.
  if (!(reference_velocity > 0.0F)) return kLongest;
  const double seconds =
      static_cast<double>(largest_distance) / static_cast<double>(reference_velocity) + 3.0;
  if (seconds < 5.0) return kShortest;
  if (seconds > 120.0) return kLongest;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

void SafetyRuntime::recover() {
  // The hardware mutex is held for the whole recovery, so a second hardware transaction waits for
  // this one to finish.
  std::lock_guard hardware(hardware_mutex_);
  std::uint32_t state = 0;
  {
    std::lock_guard lock(state_mutex_);
    // The result is reset first, so a result left by an earlier operation is not reported for this
    // one.
    last_operation_ = OperationResult{TESSIMOR_OPERATION_RECOVER, 0, "", {}};
    // A stopped runtime is refused before an overlapping transaction is checked; either refusal is
    // recorded as code 2 and thrown without touching the hardware.
    const char* refusal = stop_ ? "recover cannot use a terminally disconnected Runtime"
                          : hardware_transition_
                              ? "recover cannot overlap another hardware transaction"
                              : nullptr;
    if (refusal != nullptr) {
      last_operation_ = OperationResult{TESSIMOR_OPERATION_RECOVER, 2, refusal, {}};
      throw std::runtime_error(refusal);
    }
    // The state is copied under the lock and read after the lock is released.
    state = state_;
  }
  if (state == TESSIMOR_RUNTIME_STATE_DISCONNECTED) {
    try {
      connect();
    } catch (const std::exception& failure) {
      // fail_recover throws, so a failed connect ends the recovery with code 4.
      fail_recover("connect", 4, failure.what(), {});
    }
  }

  // The order matters: validation expects disabled, fault-cleared motors, and the zero return
  // needs the largest distance that validation measures.
  recover_take_over();
  const float largest_distance = recover_validate();
  recover_zero_return(largest_distance);

  try {
    // The motors are disabled again after reaching zero, so recovery leaves them unpowered.
    disable();
  } catch (const std::exception& failure) {
    fail_recover("final whole-product disable", 8, failure.what(), {});
  }
  {
    std::lock_guard lock(state_mutex_);
    // Only a fully completed recovery clears the counters, lists and reasons; faulted presences go
    // back to PRESENT, and the next ready poll is due one poll period from now.
    state_ = TESSIMOR_RUNTIME_STATE_READY;
    fault_latched_ = false;
    estop_ = false;
    disable_confirmed_ = true;
    fault_reason_.clear();
    safety_reason_.clear();
    send_failure_count_ = 0;
    feedback_miss_count_ = 0;
    faulted_roles_.clear();
    unconfirmed_disable_roles_.clear();
    last_operation_ = OperationResult{TESSIMOR_OPERATION_RECOVER, 0, "", {}};
    next_poll_deadline_ = Clock::now() + ready_poll_period();
    for (auto& [role, presence] : presence_) {
      if (presence == TESSIMOR_PRESENCE_FAULTED) presence = TESSIMOR_PRESENCE_PRESENT;
    }
  }
  notify_worker();
}

// Puts the runtime into the transaction: latched FAULT, motion cancelled, motors disabled, native
// faults cleared.
void SafetyRuntime::recover_take_over() {
  {
    // Locks are taken command first, then state, the same order that fail_recover and enter_fault
    // use.
    std::lock_guard command(command_mutex_);
    std::lock_guard lock(state_mutex_);
    state_ = TESSIMOR_RUNTIME_STATE_FAULT;
    fault_latched_ = true;
    // While the transition flag is set, host_took_over_locked is true, so a fault raised with
    // yield_to_host leaves this transaction alone.
    hardware_transition_ = true;
    // A motion left running would be resumed by the enable of the zero return.
    terminate_trajectory_locked(TESSIMOR_MOTION_STATE_CANCELLED,
                                "trajectory cancelled by Runtime recover");
    release_arm_commands_locked();
  }

  std::string error;
  // false keeps no gripper held, so every motor, grippers included, is disabled.
  if (!disable_hardware(false, error)) fail_recover("initial disable", 8, error, {});
  {
    std::lock_guard lock(state_mutex_);
    // Disable is marked confirmed only after disable_hardware has reported success.
    disable_confirmed_ = true;
  }

  // Without the clear-fault callback the recovery stops with code 9 before any clear is attempted.
  if (!backend_->can_clear_error()) {
    fail_recover("clear recoverable faults", 9, "native clear-fault callback is unavailable", {});
  }
  std::vector<std::string> details;
  const bool cleared = native_pass(
      [&](const MotorRecord& record) {
        return backend_->clear_error(record.descriptor.handle) == 0
                   ? std::string()
                   : motor_error("native motor clear-fault command failed");
      },
      error, details);
  if (!cleared) fail_recover("clear recoverable faults", 7, error, details);
}

// Returns the largest absolute calibrated position among the arm motors; grippers are not
// measured.
float SafetyRuntime::recover_validate() {
  const std::string phase = "dual-arm health validation";
  std::string error;
  if (!refresh_transport_health(error)) fail_recover(phase, 3, error, {});
  std::vector<MissingMotor> missing;
  // Feedback health is checked only when the feedback request succeeded.
  const bool healthy =
      request_feedback_parallel(config_.feedback_timeout_ms, missing, error, nullptr) &&
      refresh_feedback_health(true, false, error, nullptr);
  if (!healthy) {
    // Lists, for the failure details, every motor without fresh finite feedback whose status is 0,
    // the disabled status that take-over leaves behind.
    std::vector<std::string> lacking;
    for (const MotorRecord& record : motors_) {
      const FeedbackReading reading = read_feedback(record.descriptor.handle);
      const bool complete = reading.fresh && reading.has_state && finite(reading.state.position) &&
                            finite(reading.state.velocity) && reading.state.status == 0;
      if (!complete) lacking.emplace_back(record.descriptor.role);
    }
    fail_recover(phase, 4, error.empty() ? "complete fresh disabled feedback is required" : error,
                 lacking);
  }

  error.clear();
  std::vector<std::string> details;
  // The mode is configured while the motors are disabled, before the zero return enables them; a
  // nonzero result becomes the failure code.
  const int code = configure_hardware_mode(control_mode(), error, details);
  if (code != 0) {
    fail_recover("configure control mode", code,
                 error.empty() ? "native control-mode configuration failed" : error, details);
  }

  // Starting at zero means a runtime with no arm motors returns 0, and the timeout then becomes
  // the 5 s minimum.
  float largest = 0.0F;
  for (const MotorRecord& record : motors_) {
    if (record.descriptor.gripper != 0) continue;
    TessimorMotorState motor_state{};
    // The position comes from the backend itself rather than from the feedback cache; a failed
    // read, an invalid state or a non-finite position stops the recovery.
    if (backend_->get_state(record.descriptor.handle, &motor_state) != 0 ||
        motor_state.valid == 0 || !finite(motor_state.position)) {
      const std::string role(record.descriptor.role);
      fail_recover(phase, 4, role + ": calibrated position is unavailable", {role});
    }
    largest = std::max(largest, std::fabs(motor_state.position));
  }

  {
    // The latched fault and the transition flag are cleared here, so the runtime is READY when the
    // zero return calls enable(); any later failure latches FAULT again.
    std::lock_guard lock(state_mutex_);
    fault_latched_ = false;
    state_ = TESSIMOR_RUNTIME_STATE_READY;
    disable_confirmed_ = true;
    hardware_transition_ = false;
    fault_reason_.clear();
    safety_reason_.clear();
    faulted_roles_.clear();
  }
  return largest;
}

// Drives every arm joint to zero at kZeroReturnSpeedPercent and waits until all of them hold
// there.
void SafetyRuntime::recover_zero_return(float largest_distance) {
  const std::uint32_t mode = control_mode();
  try {
    enable(mode);
  } catch (const std::exception& failure) {
    fail_recover("enable for zero return", 7, failure.what(), {});
  }

  const std::vector<std::string> arm_roles = all_roles(true);
  std::chrono::milliseconds timeout{};
  try {
    // Zero targets are built in both shapes, but only the shape for the current control mode is
    // submitted.
    std::vector<TessimorJointMitTarget> mit;
    std::vector<TessimorJointPvTarget> pv;
    for (const MotorRecord& record : motors_) {
      if (record.descriptor.gripper != 0) continue;
      mit.push_back({sizeof(TessimorJointMitTarget), record.descriptor.handle, 0.0F});
      pv.push_back({sizeof(TessimorJointPvTarget), record.descriptor.handle, 0.0F});
    }
    if (mode == TESSIMOR_CONTROL_MODE_MIT) {
      set_joint_mit_speed(mit.data(), static_cast<std::uint32_t>(mit.size()),
                          kZeroReturnSpeedPercent);
    } else {
      set_joint_pv_speed(pv.data(), static_cast<std::uint32_t>(pv.size()), kZeroReturnSpeedPercent);
    }
    // A reference velocity that is not positive gives the 120 s timeout.
    timeout = zero_return_timeout(largest_distance,
                                  ordinary_velocity_from_percent(mode, kZeroReturnSpeedPercent));
  } catch (const std::exception& failure) {
    fail_recover("submit calibrated-zero return", 7, failure.what(), arm_roles);
  }

  // The deadline is counted from the moment the targets are submitted.
  const TimePoint deadline = Clock::now() + timeout;
  // Starts as every arm role, so a timeout before the first check reports all of them.
  std::vector<std::string> not_at_zero = arm_roles;
  for (;;) {
    // The deadline is checked before each poll, so a joint reaching zero after it is not counted.
    if (Clock::now() >= deadline) {
      fail_recover("calibrated-zero return", 8,
                   "timed out waiting for all arm joints to reach calibrated zero", not_at_zero);
    }
    std::this_thread::sleep_for(kZeroPollPeriod);
    // A host's emergency stop waits for this transaction; give way to it at once, disabling the
    // motors on the way out.
    if (pending_estops_.load() != 0) {
      fail_recover("calibrated-zero return", 8, "emergency stop requested", arm_roles);
    }
    std::vector<MissingMotor> missing;
    std::string text;
    // A failed feedback request ends the return with code 4, and fail_recover disables the motors.
    if (!request_feedback_parallel(config_.feedback_timeout_ms, missing, text, nullptr)) {
      fail_recover("calibrated-zero return feedback", 4, text, arm_roles);
    }
    std::string stop_reason;
    {
      std::lock_guard lock(state_mutex_);
      // The worker can move the state during the return; the reason reported is the fault reason,
      // then the safety reason, then a generic text.
      if (state_ == TESSIMOR_RUNTIME_STATE_FAULT || state_ == TESSIMOR_RUNTIME_STATE_DEGRADED ||
          state_ == TESSIMOR_RUNTIME_STATE_SAFE_STOP) {
        stop_reason = !fault_reason_.empty()    ? fault_reason_
                      : !safety_reason_.empty() ? safety_reason_
                                                : "Runtime stopped during calibrated-zero return";
      }
    }
    if (!stop_reason.empty()) fail_recover("calibrated-zero return", 8, stop_reason, arm_roles);
    not_at_zero = arm_roles_not_at_zero();
    // The return ends as soon as every arm role passes the zero test.
    if (not_at_zero.empty()) return;
  }
}

// Example: a joint reading 0.015 rad at 0.01 rad/s with status 1 passes; one reading 0.03 rad, or
// one with status 0, is listed.
std::vector<std::string> SafetyRuntime::arm_roles_not_at_zero() const {
  std::vector<std::string> roles;
  for (const MotorRecord& record : motors_) {
    if (record.descriptor.gripper != 0) continue;
    const FeedbackReading reading = read_feedback(record.descriptor.handle);
    const TessimorMotorState& motor_state = reading.state;
    // A disabled motor is not holding zero, wherever it stands.
    const bool at_zero = reading.fresh && reading.has_state && motor_state.status == 1 &&
                         finite(motor_state.position) && finite(motor_state.velocity) &&
                         std::fabs(motor_state.position) <= kZeroPosition &&
                         std::fabs(motor_state.velocity) <= kZeroVelocity;
    if (!at_zero) roles.emplace_back(record.descriptor.role);
  }
  return roles;
}

// Never returns: it releases the arm commands, disables the hardware under a latched FAULT,
// records the result as "recover failed during <phase>: <reason>", and throws with that same
// message.
void SafetyRuntime::fail_recover(const std::string& phase, int code, const std::string& reason,
                                 std::vector<std::string> details) {
  {
    std::lock_guard command(command_mutex_);
    std::lock_guard lock(state_mutex_);
    release_arm_commands_locked();
  }
  {
    std::lock_guard lock(state_mutex_);
    state_ = TESSIMOR_RUNTIME_STATE_FAULT;
    fault_latched_ = true;
    // The transition flag is set while the disable runs, so a fault raised with yield_to_host does
    // not interfere.
    hardware_transition_ = true;
  }
  std::string disable_error;
  const bool disabled = disable_hardware(false, disable_error);
  std::string message = "recover failed during " + phase + ": " + reason;
  if (!disabled) message += "; fallback disable failed: " + disable_error;
  // When the caller names no roles, the roles from all_roles(false) are reported instead.
  if (details.empty()) details = all_roles(false);
  {
    std::lock_guard lock(state_mutex_);
    // Disable counts as confirmed only if this fallback disable succeeded.
    disable_confirmed_ = disabled;
    state_ = TESSIMOR_RUNTIME_STATE_FAULT;
    fault_latched_ = true;
    hardware_transition_ = false;
    // Clears the enabling flag, so a failure during the zero return's enable does not leave it
    // set.
    enabling_ = false;
    fault_reason_ = message;
    safety_reason_.clear();
    last_operation_ = OperationResult{TESSIMOR_OPERATION_RECOVER, code, message, details};
  }
  notify_worker();
  throw std::runtime_error(message);
}

}  // namespace tessimor
