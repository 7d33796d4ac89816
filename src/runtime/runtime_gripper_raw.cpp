/*
 * Validates a batch of raw gripper MIT commands and sends it straight to the backend. On success,
 * each commanded position becomes that gripper's standing hold target. A failed send adds to
 * send_failure_count_ and tries to hold every arm motor at its measured position, falling back to
 * a fault when that hold cannot be built. Both methods take command_mutex_ before state_mutex_ and
 * never hold state_mutex_ while waiting for command_mutex_.
 */
#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

// Raw gripper MIT commands sent at once, and the current-position safe hold that answers a failed
// raw send.

namespace tessimor {

using namespace runtime_detail;

// The whole batch is refused on the first bad entry: a null motor, any non-finite field, or a
// negative kp or kd. Nothing partial is ever sent.
void SafetyRuntime::submit_gripper_mit(const TessimorMitCommand* commands, unsigned count) {
  if (commands == nullptr || count == 0) throw std::invalid_argument("gripper command is empty");
  for (unsigned i = 0; i < count; ++i) {
    const TessimorMitCommand& c = commands[i];
    if (c.motor == nullptr || !finite(c.position) || !finite(c.velocity) || !finite(c.kp) ||
        !finite(c.kd) || !finite(c.feedforward_torque) || c.kp < 0.0F || c.kd < 0.0F) {
      throw std::invalid_argument("invalid gripper MIT command");
    }
  }
  validate_motor_set(commands, count, true);
  // A raw position outside the gripper's stroke is refused as the intake refuses it.
  for (unsigned i = 0; i < count; ++i) {
    validate_position_velocity_torque(commands[i].motor, commands[i].position, commands[i].velocity,
                                      commands[i].feedforward_torque);
  }
  {
    // The state is checked once before blocking on command_mutex_, so a refused command fails
    // without waiting.
    std::lock_guard lock(state_mutex_);
    require_state_for_command(true, false, 0);
  }
  std::unique_lock command(command_mutex_);
  {
    // The state is checked again after command_mutex_ is acquired, because another thread may have
    // changed it while this one waited.
    std::lock_guard lock(state_mutex_);
    require_state_for_command(true, false, 0);
  }
  // send_mit returns 0 on success. Only then are grasp references, stall, contact and relief
  // timers, and position history cleared, so grasp tracking restarts from the new raw target.
  if (backend_->send_mit(group_, commands, count) == 0) {
    {
      std::lock_guard lock(state_mutex_);
      for (unsigned i = 0; i < count; ++i) {
        MotorRecord& g = *find_gripper(commands[i].motor);
        g.grasp_position_valid = false;
        g.grasp_hold_valid = false;
        g.stall_since = TimePoint{};
        g.contact_since = TimePoint{};
        g.relief_started_at = TimePoint{};
        g.position_history.clear();
        const MotorRecord::GripperForceProfile& profile = active_gripper_profile(g);
        // The hold keeps the raw position but zeroes velocity and feed-forward torque. It uses the
        // active profile's hold gains instead of the command's kp and kd.
        const TessimorMitCommand hold{commands[i].motor, commands[i].position, 0.0F,
                                      profile.hold_kp,   profile.hold_kd,      0.0F};
        // This path keeps one entry per motor: an existing entry is overwritten, so sending the
        // same gripper twice leaves only the latest position.
        auto entry = std::find_if(gripper_hold_.begin(), gripper_hold_.end(),
                                  [&](const auto& held) { return held.motor == hold.motor; });
        if (entry != gripper_hold_.end()) {
          *entry = hold;
        } else {
          gripper_hold_.push_back(hold);
        }
      }
    }
    command.unlock();
    notify_worker();
    return;
  }
  const std::string error = motor_error("gripper group send failed");
  command.unlock();
  {
    std::lock_guard lock(state_mutex_);
    ++send_failure_count_;
  }
  std::string reason;
  // reason receives why the measured-position hold could not be built, and only then is a fault
  // entered. Either way the caller gets the original send error as an exception.
  if (!enter_safe_hold_from_feedback("gripper send failed: " + error, reason)) {
    enter_fault("gripper send failed: " + error + "; current-position hold unavailable: " + reason,
                false, true);
  }
  notify_worker();
  throw std::runtime_error(error);
}

// Freezes every non-gripper motor at its latest measured position and switches the runtime to
// SAFE_HOLD. It returns false with error set, and leaves the state untouched, in these cases: the
// runtime is not RUNNING with a command already sent; any arm motor's feedback is missing, stale
// or non-finite; a motor is disabled (status 0) or faulted (status 2 or above); or there are no
// arm motors. error must be empty on entry, since any text in it is taken as a failure at the
// first arm motor.
bool SafetyRuntime::enter_safe_hold_from_feedback(const std::string& reason, std::string& error) {
  std::uint32_t mode = 0;
  {
    std::lock_guard lock(state_mutex_);
    if (state_ != TESSIMOR_RUNTIME_STATE_RUNNING || !command_sent_) {
      error = "current-position hold requires a running arm command";
      return false;
    }
    // The mode is captured so the hold targets take the form the runtime is already sending.
    mode = control_mode_;
  }
  std::lock_guard command(command_mutex_);
  std::vector<TessimorPosVelCommand> pv_targets;
  std::vector<TessimorMitCommand> mit_targets;
  std::uint64_t largest_age_ns = 0;
  for (const MotorRecord& record : motors_) {
    if (record.descriptor.gripper != 0) continue;
    const std::string role(record.descriptor.role);
    const FeedbackReading reading = read_feedback(record.descriptor.handle);
    const TessimorMotorState& state = reading.state;
    if (!reading.has_stats) {
      error = role + ": current-position feedback is unavailable";
    } else if (!reading.fresh) {
      error = role + ": current-position feedback exceeds maximum age";
    } else if (!reading.has_state) {
      error = role + ": current-position motor state is unavailable";
    } else if (!finite(state.position)) {
      error = role + ": current-position feedback is not finite";
    } else if (state.status == 0) {
      error = role + ": motor is unexpectedly disabled";
    } else if (state.status >= 2) {
      error = role + ": motor fault status " + std::to_string(state.status);
    }
    // The first failing motor aborts the whole hold, and no partial target set is installed.
    if (!error.empty()) return false;
    // PV mode holds at config_.hold_velocity. Any other mode gets an MIT hold with zero velocity
    // and torque and the motor's own safe-hold gains.
    if (mode == TESSIMOR_CONTROL_MODE_PV) {
      pv_targets.push_back({record.descriptor.handle, state.position, config_.hold_velocity});
    } else {
      mit_targets.push_back({record.descriptor.handle, state.position, 0.0F,
                             record.descriptor.safe_hold_kp, record.descriptor.safe_hold_kd, 0.0F});
    }
    largest_age_ns = std::max<std::uint64_t>(largest_age_ns, reading.stats.age_ns);
  }
  if (pv_targets.empty() && mit_targets.empty()) {
    error = "current-position hold requires at least one arm motor";
    return false;
  }
  const TimePoint now = Clock::now();
  std::lock_guard lock(state_mutex_);
  // state_mutex_ was released while feedback was read, so state, the sent flag and the mode are
  // checked again. If any changed, the captured targets are discarded.
  if (state_ != TESSIMOR_RUNTIME_STATE_RUNNING || !command_sent_ || control_mode_ != mode) {
    error = "runtime state changed while capturing current positions";
    return false;
  }
  pv_hold_targets_ = std::move(pv_targets);
  mit_hold_targets_ = std::move(mit_targets);
  protective_hold_active_ = false;
  // Pending and active arm mailboxes are emptied, because the hold targets replace them.
  clear_pending_arm_mailbox();
  active_mailbox_ = ArmMailbox{};
  state_ = TESSIMOR_RUNTIME_STATE_SAFE_HOLD;
  // Fresh-feedback time is back-dated by the oldest sample used. For example, ages of 2 ms and 7
  // ms give now minus 7 ms, so freshness is not overstated.
  last_fresh_feedback_time_ = now - std::chrono::nanoseconds(largest_age_ns);
  fault_reason_.clear();
  safety_reason_ = reason;
  // The first hold send is due at once, and the hold failure count starts from zero.
  next_hold_deadline_ = now;
  hold_failure_count_ = 0;
  return true;
}

}  // namespace tessimor
