/*
 * Runs three motor maintenance transactions (mode configuration, fault clearing and zeroing), each
 * as one guarded sequence per call. run_motor_maintenance takes the hardware and command mutexes
 * and lets maintenance_precheck claim hardware_transition_ and check every motor's feedback. It
 * then issues the native commands through configure_hardware_mode or native_pass and re-reads all
 * motors through verify_motors. Every exit of run_motor_maintenance goes through
 * finish_maintenance, which releases the flag only if this call set it, records last_operation_,
 * and either returns the runtime to READY or latches FAULT with the failed roles. control_mode_
 * changes only after a configure has been verified.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// Result codes returned by the public maintenance calls; 0 is success and each other value names
// the stage that stopped the transaction.
constexpr int kMaintenanceOk = 0;
constexpr int kUnsupportedMode = 1;
constexpr int kNotReady = 2;
constexpr int kTransportFailed = 3;
constexpr int kFeedbackFailed = 4;
constexpr int kNotDisabled = 5;
constexpr int kNotStationary = 6;
constexpr int kNativeCommandFailed = 7;
constexpr int kVerificationFailed = 8;
constexpr int kNotOffered = 9;

// Both thresholds compare the single-precision values the motors report.
constexpr float kStationaryVelocity = 0.05F;  // rad/s
// Both are compared by absolute value: a velocity of -0.07 rad/s exceeds 0.05 and counts as
// moving, while a zeroed position of 0.015 rad is within 0.02 and passes.
constexpr float kZeroPosition = 0.02F;        // rad

constexpr const char* kUnsupportedModeText = "unsupported control mode";
constexpr const char* kNativeCommandFallback = "native motor command failed";

// Only the PV and MIT control modes can be configured; configure_mode refuses anything else
// without touching the motors.
bool supported_mode(int mode) {
  return mode == TESSIMOR_CONTROL_MODE_PV || mode == TESSIMOR_CONTROL_MODE_MIT;
}

// Codes after which the runtime cannot trust the motors' condition any more.
bool precheck_faults(int code) {
  // kNotReady and kNotStationary stay out of this list, so a refusal because of runtime state or
  // motion leaves the runtime as it was.
  return code == kTransportFailed || code == kFeedbackFailed || code == kNotDisabled;
}

// Keeps faulted_roles_ free of duplicates when the same role fails in several transactions.
void add_role_once(std::vector<std::string>& roles, const std::string& role) {
  if (std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(role);
}

}  // namespace

// An unsupported mode is recorded as a non-fault result directly, without claiming the hardware
// transition or changing runtime state; a supported mode runs the full transaction and requires
// the motors to be stationary.
int SafetyRuntime::configure_mode(int mode, std::string* message) {
  if (!supported_mode(mode)) {
    std::lock_guard hardware(hardware_mutex_);
    std::lock_guard command(command_mutex_);
    record_operation_result(TESSIMOR_OPERATION_CONFIGURE_MODE, kUnsupportedMode,
                            kUnsupportedModeText, {});
    if (message != nullptr) *message = kUnsupportedModeText;
    return kUnsupportedMode;
  }
  return run_motor_maintenance(TESSIMOR_OPERATION_CONFIGURE_MODE, static_cast<std::uint32_t>(mode),
                               true, message);
}

// Connect-time variant: a supported mode is configured without the stationary requirement. Both
// branches lock hardware_mutex_ again on this thread inside the callee.
int SafetyRuntime::configure_mode_for_connect(int mode, std::string* message) {
  std::lock_guard hardware(hardware_mutex_);
  std::string error;
  const int code = supported_mode(mode)
                       ? run_motor_maintenance(TESSIMOR_OPERATION_CONFIGURE_MODE,
                                               static_cast<std::uint32_t>(mode), false, &error)
                       : configure_mode(mode, &error);
  // The caller's message is filled on success too, where the transaction leaves error empty.
  if (message != nullptr) *message = error;
  if (code == kMaintenanceOk) return code;
  std::lock_guard lock(state_mutex_);
  // Only a failure that latched FAULT is rewritten; a refusal such as kNotReady leaves
  // fault_reason_ alone.
  if (state_ == TESSIMOR_RUNTIME_STATE_FAULT) {
    // Enable recognises this prefix and reports the fault as one found at connect.
    fault_reason_ = "connect detected mode configuration failure";
    if (!error.empty()) fault_reason_ += ": " + error;
  }
  return code;
}

// Uses the current control mode, which the post-clear mode restore applies again; there is no
// stationary requirement, and the precheck skips its disabled-status check for clearing.
int SafetyRuntime::clear_faults(std::string* message) {
  std::lock_guard hardware(hardware_mutex_);
  return run_motor_maintenance(TESSIMOR_OPERATION_CLEAR_FAULTS, control_mode(), false, message);
}

// Zeroing requires each motor to be stationary before and after, and each position to be within
// kZeroPosition afterwards.
int SafetyRuntime::set_zero(std::string* message) {
  std::lock_guard hardware(hardware_mutex_);
  return run_motor_maintenance(TESSIMOR_OPERATION_SET_ZERO, control_mode(), true, message);
}

int SafetyRuntime::run_motor_maintenance(std::uint32_t operation, std::uint32_t mode,
                                         bool require_stationary, std::string* message) {
  std::lock_guard hardware(hardware_mutex_);
  std::lock_guard command(command_mutex_);
  std::string error;
  std::vector<std::string> details;
  bool owned = false;
  // finish reads error by reference when called, so text appended by earlier steps reaches both
  // the recorded result and the caller.
  auto finish = [&](int code, bool fault) {
    const int result = finish_maintenance(operation, code, error, details, fault, owned);
    if (message != nullptr) *message = error;
    return result;
  };

  // owned becomes true only once the precheck has claimed hardware_transition_; a refusal because
  // another transaction holds it leaves owned false.
  int code = maintenance_precheck(operation, error, details, require_stationary, owned);
  // Example: a motor that is still enabled gives kNotDisabled and latches FAULT, while a moving
  // motor gives kNotStationary and does not.
  if (code != kMaintenanceOk) return finish(code, precheck_faults(code));

  if (operation == TESSIMOR_OPERATION_CONFIGURE_MODE) {
    code = configure_hardware_mode(mode, error, details);
    // kNotOffered, meaning no mode callbacks, is a plain refusal; only a native command failure
    // latches FAULT.
    if (code != kMaintenanceOk) return finish(code, code == kNativeCommandFailed);
  } else {
    const bool clear = operation == TESSIMOR_OPERATION_CLEAR_FAULTS;
    // The capability check comes before any command, so a missing callback fails without touching
    // a motor.
    if (!(clear ? backend_->can_clear_error() : backend_->can_set_zero())) {
      error = "the Runtime was created without native maintenance callbacks";
      return finish(kNotOffered, false);
    }
    const bool passed = native_pass(
        [&](const MotorRecord& record) {
          void* handle = record.descriptor.handle;
          const int result = clear ? backend_->clear_error(handle) : backend_->set_zero(handle);
          // For native_pass an empty string means success; any text marks this motor as failed.
          return result == 0 ? std::string() : motor_error(kNativeCommandFallback);
        },
        error, details);
    // Any motor rejecting the command latches FAULT, with every rejecting role in details.
    if (!passed) return finish(kNativeCommandFailed, true);
  }

  const bool zero = operation == TESSIMOR_OPERATION_SET_ZERO;
  code = verify_motors(
      [&](const TessimorMotorState& motor_state) {
        const float velocity = motor_state.velocity;
        const float position = motor_state.position;
        // A motor passes only if it is disabled (status 0) with finite velocity, stays under the
        // stationary threshold when required, and for set_zero has a finite position within
        // kZeroPosition of zero.
        return motor_state.status == 0 && finite(velocity) &&
               !(require_stationary && std::fabs(velocity) > kStationaryVelocity) &&
               !(zero && (!finite(position) || std::fabs(position) > kZeroPosition));
      },
      ": post-operation verification failed", error, details);
  if (code != kMaintenanceOk) return finish(code, true);

  // Runs only for clear_faults and only when the backend offers mode callbacks; without them the
  // verified clear stands as is.
  if (operation == TESSIMOR_OPERATION_CLEAR_FAULTS && backend_->can_ensure_mode()) {
    // Clearing a drive fault may reset its mode; the motors must come back in the runtime's mode.
    code = configure_hardware_mode(mode, error, details);
    if (code != kMaintenanceOk) {
      if (error.empty()) error = "post-clear mode configuration failed";
      return finish(code, true);
    }
    // The restored mode must leave every motor at status 0.
    code =
        verify_motors([](const TessimorMotorState& motor_state) { return motor_state.status == 0; },
                      ": post-clear mode configuration did not preserve disable", error, details);
    if (code != kMaintenanceOk) return finish(code, true);
  }

  // control_mode_ is written only here, after verification, so a failed configure keeps the
  // previous mode.
  if (operation == TESSIMOR_OPERATION_CONFIGURE_MODE) {
    std::lock_guard lock(state_mutex_);
    control_mode_ = mode;
  }
  // Success therefore always reports an empty message.
  error.clear();
  return finish(kMaintenanceOk, false);
}

// Refreshes the snapshot, then checks each motor's cached state against acceptable. The outcome
// depends on whether details is empty, so callers must pass it empty. Here it always is, because
// earlier steps add details only when they fail. A snapshot failure returns kFeedbackFailed with
// the missing roles, which may be an empty list.
int SafetyRuntime::verify_motors(const std::function<bool(const TessimorMotorState&)>& acceptable,
                                 const std::string& failure, std::string& error,
                                 std::vector<std::string>& details) {
  std::vector<MissingMotor> missing;
  if (!request_fresh_snapshot(missing, error)) {
    details = roles_of_missing(missing);
    return kFeedbackFailed;
  }
  // Every motor is checked, so that the result names all that failed.
  for (const MotorRecord& record : motors_) {
    TessimorMotorState motor_state{};
    // An unreadable or invalid state fails the motor without calling acceptable.
    if (backend_->get_state(record.descriptor.handle, &motor_state) == 0 &&
        motor_state.valid != 0 && acceptable(motor_state)) {
      continue;
    }
    const std::string role(record.descriptor.role);
    details.push_back(role);
    // failure begins with a colon, so each part reads as the role followed by its reason.
    append_part(error, role + failure);
  }
  return details.empty() ? kMaintenanceOk : kVerificationFailed;
}

// Claims the transaction and checks feedback from every motor before any command is sent. It stops
// at the first problem and reports only that one role.
int SafetyRuntime::maintenance_precheck(std::uint32_t operation, std::string& error,
                                        std::vector<std::string>& details, bool require_stationary,
                                        bool& transition_owned) {
  const bool clear = operation == TESSIMOR_OPERATION_CLEAR_FAULTS;
  {
    std::lock_guard lock(state_mutex_);
    // Until finish_maintenance runs, readers see this operation with code 0 and an empty message.
    last_operation_ = OperationResult{operation, 0, "", {}};
    // Example: clear_faults is accepted in FAULT unless estop_ is set, while set_zero and
    // configure are accepted only in READY.
    const bool accepted = state_ == TESSIMOR_RUNTIME_STATE_READY ||
                          (clear && state_ == TESSIMOR_RUNTIME_STATE_FAULT && !estop_);
    if (hardware_transition_ || !accepted) {
      error = std::string(operation_name(operation)) + " requires Runtime READY";
      return kNotReady;
    }
    hardware_transition_ = true;
    // From here on owned is true, so finish_maintenance releases the flag on every exit.
    transition_owned = true;
  }
  notify_worker();

  if (!refresh_transport_health(error)) {
    // A transport failure blames every motor, grippers included.
    details = all_roles(false);
    return kTransportFailed;
  }
  std::vector<MissingMotor> missing;
  if (!request_fresh_snapshot(missing, error)) {
    details = roles_of_missing(missing);
    // Falls back to every role when no identified motor is listed as missing.
    if (details.empty()) details = all_roles(false);
    return kFeedbackFailed;
  }
  // The checks run in order per motor, so a motor that is both enabled and moving reports
  // kNotDisabled rather than kNotStationary.
  for (const MotorRecord& record : motors_) {
    TessimorMotorState motor_state{};
    const bool usable =
        backend_->get_state(record.descriptor.handle, &motor_state) == 0 && motor_state.valid != 0;
    int code = kMaintenanceOk;
    const char* problem = "";
    if (!usable) {
      code = kFeedbackFailed;
      problem = ": feedback unavailable";
    } else if (!clear && motor_state.status != 0) {
      code = kNotDisabled;
      problem = ": motor is not physically disabled";
    } else if (!finite(motor_state.velocity)) {
      code = kFeedbackFailed;
      problem = ": velocity feedback is not finite";
    } else if (require_stationary && std::fabs(motor_state.velocity) > kStationaryVelocity) {
      code = kNotStationary;
      problem = ": motor is not stationary";
    }
    if (code == kMaintenanceOk) continue;
    const std::string role(record.descriptor.role);
    details = {role};
    error = role + problem;
    return code;
  }
  return kMaintenanceOk;
}

// Applies the native mode and then the communication timeout to each motor through native_pass; a
// backend without mode callbacks yields kNotOffered before any command.
int SafetyRuntime::configure_hardware_mode(std::uint32_t mode, std::string& error,
                                           std::vector<std::string>& details) {
  if (!backend_->can_ensure_mode()) {
    error = "the Runtime was created without native mode configuration callbacks";
    return kNotOffered;
  }
  const bool set_timeout = backend_->can_set_timeout();
  const bool passed = native_pass(
      [&](const MotorRecord& record) {
        void* handle = record.descriptor.handle;
        // Grippers always run in MIT; arm motors in the native mode of the control mode.
        const std::uint32_t native =
            record.descriptor.gripper != 0 || mode == TESSIMOR_CONTROL_MODE_MIT ? 1 : 2;
        if (backend_->ensure_mode(handle, native, config_.feedback_timeout_ms) != 0) {
          return motor_error(kNativeCommandFallback);
        }
        // A backend without the timeout callback, or one reporting 0 ms, skips the timeout step.
        const std::uint32_t timeout_ms = set_timeout ? backend_->communication_timeout_ms() : 0;
        if (timeout_ms != 0 && backend_->set_timeout_ms(handle, timeout_ms) != 0) {
          return motor_error(kNativeCommandFallback);
        }
        return std::string();
      },
      error, details);
  return passed ? kMaintenanceOk : kNativeCommandFailed;
}

// Runs action on the motors of each side that run_on_sides dispatches, keeping failures in one
// slot per side indexed by descriptor.side, which must be 0 or 1. Afterwards it reports side 0
// before side 1, each in motors_ order. It appends to error and details rather than replacing
// them, and returns false if any motor failed.
bool SafetyRuntime::native_pass(const std::function<std::string(const MotorRecord&)>& action,
                                std::string& error, std::vector<std::string>& details) {
  std::array<std::vector<std::pair<std::string, std::string>>, 2> failures;
  run_on_sides(left_active_, right_active_, [&](std::uint8_t side) {
    for (const MotorRecord& record : motors_) {
      if (record.descriptor.side != side) continue;
      std::string text = action(record);
      if (!text.empty()) failures[side].emplace_back(record.descriptor.role, std::move(text));
    }
  });
  bool passed = true;
  for (const auto& side : failures) {
    for (const auto& [role, text] : side) {
      details.push_back(role);
      append_part(error, role + ": " + text);
      passed = false;
    }
  }
  return passed;
}

// Success always returns the runtime to READY with disable confirmed, whatever state it started
// from. A faulting failure latches FAULT, and any other failure only records the result.
int SafetyRuntime::finish_maintenance(std::uint32_t operation, int code, const std::string& message,
                                      const std::vector<std::string>& details, bool fault,
                                      bool transition_owned) {
  {
    std::lock_guard lock(state_mutex_);
    // A refusal because another transaction runs must leave that transaction's flag alone.
    if (transition_owned) hardware_transition_ = false;
    last_operation_ = OperationResult{operation, code, message, details};
    if (code == kMaintenanceOk) {
      state_ = TESSIMOR_RUNTIME_STATE_READY;
      disable_confirmed_ = true;
      // Only a clear resets the latch, the faulted roles and the FAULTED presence markers;
      // set_zero and configure leave them unchanged.
      if (operation == TESSIMOR_OPERATION_CLEAR_FAULTS) {
        fault_latched_ = false;
        faulted_roles_.clear();
        for (auto& [role, presence] : presence_) {
          if (presence == TESSIMOR_PRESENCE_FAULTED) presence = TESSIMOR_PRESENCE_PRESENT;
        }
      }
      // fault_reason_ survives for as long as a fault stays latched.
      if (!fault_latched_) fault_reason_.clear();
      // Schedules the next READY poll one period from now.
      next_poll_deadline_ = Clock::now() + ready_poll_period();
    } else if (fault) {
      fault_latched_ = true;
      state_ = TESSIMOR_RUNTIME_STATE_FAULT;
      disable_confirmed_ = false;
      // The reason is the operation name, then " failed: ", then the accumulated message.
      fault_reason_ = std::string(operation_name(operation)) + " failed: " + message;
      for (const std::string& role : details) add_role_once(faulted_roles_, role);
    }
  }
  // The worker is notified after the state lock is released.
  notify_worker();
  return code;
}

// Maps missing entries back to roles by side and channel id; motors without a known identity never
// match and are left out.
std::vector<std::string> SafetyRuntime::roles_of_missing(
    const std::vector<MissingMotor>& missing) const {
  std::vector<std::string> roles;
  for (const MotorRecord& record : motors_) {
    if (!record.has_identity) continue;
    const bool listed = std::any_of(missing.begin(), missing.end(), [&](const MissingMotor& entry) {
      return entry.side == record.descriptor.side && entry.can_id == record.channel_id;
    });
    if (listed) roles.emplace_back(record.descriptor.role);
  }
  return roles;
}

// arms_only drops motors flagged as grippers; both callers in this file pass false.
std::vector<std::string> SafetyRuntime::all_roles(bool arms_only) const {
  std::vector<std::string> roles;
  for (const MotorRecord& record : motors_) {
    if (arms_only && record.descriptor.gripper != 0) continue;
    roles.emplace_back(record.descriptor.role);
  }
  return roles;
}

}  // namespace tessimor
