/*
 * Checks and installs arm motion commands for SafetyRuntime. Raw PV and MIT submissions are
 * checked field by field, then against per-joint limits, then against the fixed arm motor layout.
 * A passing submission is wrapped in a generation-stamped ArmMailbox and stored in the pending
 * slot, and the worker is woken afterwards; consume_pending_arm_mailbox later moves it to the
 * active slot. Joint control configs and the layered safety limits that overlay them can only be
 * set while disconnected, and configs must come first. initialize_arm_mailbox_from_feedback writes
 * a persistent hold mailbox built from current feedback straight into the active slot.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// Counts the motors whose gripper flag matches the request, then checks the command count and
// membership. For example, with six arm motors and one gripper, an arm command (gripper false)
// must have exactly six entries. Each entry must name a motor of the matching kind and appear only
// once.
template <typename Command>
void check_motor_set(const std::vector<MotorRecord>& motors, const Command* commands,
                     std::uint32_t count, bool gripper, bool gripper_count_range) {
  std::size_t expected = 0;
  for (const MotorRecord& record : motors) {
    if ((record.descriptor.gripper != 0) == gripper) ++expected;
  }
  // Only the MIT overload for gripper commands passes true here. It accepts any subset from 1 up
  // to the full gripper count, instead of requiring the full layout.
  if (gripper_count_range) {
    if (count < 1 || count > expected) {
      throw std::invalid_argument("gripper command contains an invalid motor count");
    }
  } else if (count != expected) {
    throw std::invalid_argument("command must contain the complete fixed motor layout");
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const bool known = std::any_of(motors.begin(), motors.end(), [&](const MotorRecord& record) {
      return record.descriptor.handle == commands[i].motor &&
             (record.descriptor.gripper != 0) == gripper;
    });
    if (!known) throw std::invalid_argument("command contains an unexpected motor");
    // The quadratic duplicate scan needs no allocation. Together with the count check, it forces a
    // full-layout command to name each matching motor exactly once.
    for (std::uint32_t j = 0; j < i; ++j) {
      if (commands[j].motor == commands[i].motor) {
        throw std::invalid_argument("command contains duplicate motors");
      }
    }
  }
}

}  // namespace

// fetch_add returns the old value, so adding one yields the value this call left in the counter.
std::uint64_t SafetyRuntime::next_arm_generation() { return arm_generation_.fetch_add(1) + 1; }

void SafetyRuntime::consume_pending_arm_mailbox() {
  std::lock_guard lock(mailbox_mutex_);
  // An invalid pending slot leaves the active mailbox untouched, so the current command keeps
  // running until a new submission arrives.
  if (!pending_mailbox_.valid) return;
  active_mailbox_ = std::move(pending_mailbox_);
  // The slot is reset so that valid reads false and nothing depends on the moved-from contents.
  pending_mailbox_ = ArmMailbox{};
}

void SafetyRuntime::clear_pending_arm_mailbox() {
  std::lock_guard lock(mailbox_mutex_);
  pending_mailbox_ = ArmMailbox{};
}

// Throws when no config exists, unlike velocity_scale, which falls back to 1.0 for unconfigured
// motors such as grippers.
const JointControlConfig& SafetyRuntime::joint_config(void* motor) const {
  auto found = joint_configs_.find(motor);
  if (found == joint_configs_.end()) {
    throw std::runtime_error("joint control configuration is required for native joint control");
  }
  return found->second;
}

float SafetyRuntime::velocity_scale(void* motor) const {
  auto found = joint_configs_.find(motor);
  return found == joint_configs_.end() ? 1.0F : found->second.velocity_scale;
}

// A joint config, when present, takes precedence and the gripper limits are skipped. A motor with
// neither a config nor a record is only checked for finite values.
void SafetyRuntime::validate_position_velocity_torque(void* motor, float position, float velocity,
                                                      float torque) const {
  if (!finite(position) || !finite(velocity) || !finite(torque)) {
    throw std::invalid_argument("joint command contains non-finite values");
  }
  auto found = joint_configs_.find(motor);
  if (found != joint_configs_.end()) {
    const JointControlConfig& joint = found->second;
    // Hard limits are checked before soft limits so that the error names the outer bound when both
    // are exceeded.
    if (position < joint.hard_lower || position > joint.hard_upper) {
      throw std::invalid_argument("joint command exceeds hard position limits");
    }
    if (position < joint.lower || position > joint.upper) {
      throw std::invalid_argument("joint command exceeds position limits");
    }
    if (std::fabs(velocity) > joint.velocity_limit) {
      throw std::invalid_argument("joint command exceeds velocity limit");
    }
    if (std::fabs(torque) > joint.torque_limit) {
      throw std::invalid_argument("joint command exceeds torque limit");
    }
    return;
  }
  // This path is reached only for motors without a joint config, which configure_joints limits to
  // grippers or unconfigured arms.
  if (const MotorRecord* record = find_motor(motor); record != nullptr) {
    if (position < record->descriptor.gripper_min_position ||
        position > record->descriptor.gripper_max_position) {
      throw std::invalid_argument("joint command exceeds position limits");
    }
  }
}

// A caller passing token 0 is refused whenever any planning transaction is active. The allow flags
// let gravity compensation and trajectory code issue commands while they hold ownership.
void SafetyRuntime::require_state_for_command(bool allow_gravity, bool allow_trajectory,
                                              std::uint64_t planning_token) const {
  if (fault_latched_ || hardware_transition_ || enabling_ || grace_expired_ ||
      !commanding_state(state_)) {
    throw std::runtime_error("Tessimor runtime is not accepting motion commands");
  }
  if (active_planning_token_ != 0 && active_planning_token_ != planning_token) {
    throw std::runtime_error("motion commands are owned by an active native planning transaction");
  }
  if (!allow_gravity && gravity_phase_ != 0) {
    throw std::runtime_error("arm commands are owned by active gravity compensation");
  }
  if (!allow_trajectory && active_motion_.state == TESSIMOR_MOTION_STATE_RUNNING) {
    throw std::runtime_error("arm commands are owned by an active native trajectory");
  }
}

// For PV the exact-count rule always applies, whatever the gripper flag.
void SafetyRuntime::validate_motor_set(const TessimorPosVelCommand* commands, std::uint32_t count,
                                       bool gripper) const {
  check_motor_set(motors_, commands, count, gripper, false);
}

void SafetyRuntime::validate_motor_set(const TessimorMitCommand* commands, std::uint32_t count,
                                       bool gripper) const {
  check_motor_set(motors_, commands, count, gripper, gripper);
}

// promote is true here, while the feedback-built hold mailbox sets it false. The generation is
// taken at creation, so a later refused install still uses up a number.
ArmMailbox SafetyRuntime::new_raw_mailbox(std::uint32_t lifetime) {
  ArmMailbox mailbox;
  mailbox.valid = true;
  mailbox.promote = true;
  mailbox.lifetime = lifetime;
  mailbox.generation = next_arm_generation();
  mailbox.submitted_at = Clock::now();
  return mailbox;
}

// The lock order is command transaction, then state_mutex_, then mailbox_mutex_. Every refusal is
// raised before pending_mailbox_ is overwritten, so a rejected command leaves the previous pending
// command in place.
void SafetyRuntime::install_raw_mailbox(ArmMailbox mailbox, std::uint32_t mode,
                                        const char* follow_refusal, const char* mode_refusal) {
  {
    // The command transaction too: ending a completed motion rewrites the active mailbox.
    std::unique_lock transaction = begin_command_transaction();
    std::lock_guard lock(state_mutex_);
    require_state_for_command(false, false, 0);
    if (follow_active_) throw std::runtime_error(follow_refusal);
    if (control_mode_ != mode) throw std::runtime_error(mode_refusal);
    // A completed trajectory is closed with a reason naming the raw mode before the new command is
    // queued.
    end_completed_motion_locked(mode == TESSIMOR_CONTROL_MODE_PV
                                    ? "completed trajectory replaced by raw PV command"
                                    : "completed trajectory replaced by raw MIT command");
    std::lock_guard mailbox_lock(mailbox_mutex_);
    pending_mailbox_ = std::move(mailbox);
  }
  // The worker is notified only after all locks are released.
  notify_worker();
}

void SafetyRuntime::submit_pos_vel_ex(const TessimorPosVelCommand* commands, std::uint32_t count,
                                      std::uint32_t lifetime) {
  if (lifetime != TESSIMOR_COMMAND_LIFETIME_WATCHDOG &&
      lifetime != TESSIMOR_COMMAND_LIFETIME_PERSISTENT) {
    throw std::invalid_argument("invalid PV command lifetime");
  }
  if (commands == nullptr || count == 0) throw std::invalid_argument("PV command is empty");
  for (std::uint32_t i = 0; i < count; ++i) {
    const TessimorPosVelCommand& command = commands[i];
    // Velocity must be strictly positive, because it is a travel speed for PV. Torque is passed as
    // 0 below, so the torque limit cannot reject a PV command.
    if (command.motor == nullptr || !finite(command.position) || !finite(command.velocity) ||
        !(command.velocity > 0.0F)) {
      throw std::invalid_argument("PV command contains invalid values");
    }
    validate_position_velocity_torque(command.motor, command.position, command.velocity, 0.0F);
  }
  // The layout check runs after the per-entry checks, so malformed values are reported before a
  // missing or duplicate motor.
  validate_motor_set(commands, count, false);

  ArmMailbox mailbox = new_raw_mailbox(lifetime);
  mailbox.pv_commands.assign(commands, commands + count);
  install_raw_mailbox(std::move(mailbox), TESSIMOR_CONTROL_MODE_PV,
                      "raw PV cannot replace active bimanual ordinary control",
                      "cannot submit PV while runtime mode is MIT");
}

void SafetyRuntime::submit_mit_ex(const TessimorMitCommand* commands, std::uint32_t count,
                                  std::uint32_t lifetime) {
  if (lifetime != TESSIMOR_COMMAND_LIFETIME_WATCHDOG &&
      lifetime != TESSIMOR_COMMAND_LIFETIME_PERSISTENT) {
    throw std::invalid_argument("invalid MIT command lifetime");
  }
  if (commands == nullptr || count == 0) throw std::invalid_argument("MIT command is empty");
  for (std::uint32_t i = 0; i < count; ++i) {
    const TessimorMitCommand& command = commands[i];
    if (command.motor == nullptr || !finite(command.position) || !finite(command.velocity) ||
        !finite(command.kp) || !finite(command.kd) || !finite(command.feedforward_torque) ||
        command.kp < 0.0F || command.kd < 0.0F) {
      throw std::invalid_argument("MIT command contains invalid values");
    }
    // A persistent MIT command may only hold position: both the target velocity and the
    // feedforward torque must be exactly zero.
    if (lifetime == TESSIMOR_COMMAND_LIFETIME_PERSISTENT &&
        (command.velocity != 0.0F || command.feedforward_torque != 0.0F)) {
      throw std::invalid_argument(
          "persistent MIT command requires zero target velocity and feedforward torque");
    }
    validate_position_velocity_torque(command.motor, command.position, command.velocity,
                                      command.feedforward_torque);
  }
  // gripper is false, so MIT submissions here must also cover the whole arm layout.
  validate_motor_set(commands, count, false);

  ArmMailbox mailbox = new_raw_mailbox(lifetime);
  mailbox.mit_commands.assign(commands, commands + count);
  install_raw_mailbox(std::move(mailbox), TESSIMOR_CONTROL_MODE_MIT,
                      "raw MIT cannot replace active bimanual ordinary control",
                      "cannot submit MIT while runtime mode is PV");
}

// The config count must equal the number of arm motors. Each entry must name an arm motor, and
// duplicates are refused, so every arm motor ends up configured exactly once. Validation happens
// before the state lock is taken, and a failure leaves the previous configs unchanged.
void SafetyRuntime::configure_joints(const TessimorJointControlConfig* configs,
                                     std::uint32_t count) {
  if (configs == nullptr || count == 0) {
    throw std::invalid_argument("joint control configuration is empty");
  }
  const auto arm_count = static_cast<std::uint32_t>(
      std::count_if(motors_.begin(), motors_.end(),
                    [](const MotorRecord& record) { return record.descriptor.gripper == 0; }));
  if (count != arm_count) {
    throw std::invalid_argument("joint control configuration must cover every active arm motor");
  }
  std::unordered_map<void*, JointControlConfig> joints;
  for (std::uint32_t i = 0; i < count; ++i) {
    const TessimorJointControlConfig& c = configs[i];
    const MotorRecord* record = find_motor(c.motor);
    const bool valid = record != nullptr && record->descriptor.gripper == 0 && finite(c.lower) &&
                       finite(c.upper) && c.lower <= c.upper && finite(c.velocity_limit) &&
                       c.velocity_limit > 0.0F && c.velocity_limit >= config_.hold_velocity &&
                       finite(c.torque_limit) && c.torque_limit > 0.0F && finite(c.direct_kp) &&
                       c.direct_kp >= 0.0F && finite(c.direct_kd) && c.direct_kd >= 0.0F &&
                       finite(c.hold_torque) && std::fabs(c.hold_torque) <= c.torque_limit &&
                       finite(c.follow_kp) && c.follow_kp >= 0.0F && finite(c.follow_kd) &&
                       c.follow_kd >= 0.0F && finite(c.velocity_scale) && c.velocity_scale > 0.0F;
    if (!valid) throw std::invalid_argument("invalid joint control configuration");
    // Both limit pairs start equal to lower and upper. Until configure_joint_safety_limits runs,
    // the hard and soft position checks therefore coincide.
    const JointControlConfig joint{c.lower,          c.upper,        c.lower,     c.upper,
                                   c.velocity_limit, c.torque_limit, c.direct_kp, c.direct_kd,
                                   c.hold_torque,    c.follow_kp,    c.follow_kd, c.velocity_scale};
    if (!joints.emplace(c.motor, joint).second) {
      throw std::invalid_argument("duplicate joint control configuration");
    }
  }
  std::lock_guard lock(state_mutex_);
  if (state_ != TESSIMOR_RUNTIME_STATE_DISCONNECTED) {
    throw std::runtime_error("joint configuration is fixed after connect");
  }
  joint_configs_ = std::move(joints);
}

// Requires configure_joints to have run already, and one entry per configured motor. Updates are
// applied to a copy, so an invalid entry partway through leaves joint_configs_ unchanged.
void SafetyRuntime::configure_joint_safety_limits(const TessimorJointSafetyLimits* limits,
                                                  std::uint32_t count) {
  if (limits == nullptr || count == 0) throw std::invalid_argument("joint safety limits are empty");
  std::lock_guard lock(state_mutex_);
  if (state_ != TESSIMOR_RUNTIME_STATE_DISCONNECTED) {
    throw std::runtime_error("joint safety limits are fixed after connect");
  }
  if (joint_configs_.empty() || joint_configs_.size() != count) {
    throw std::invalid_argument("joint safety limits must cover every configured arm motor");
  }
  std::unordered_map<void*, JointControlConfig> joints = joint_configs_;
  std::vector<void*> given;
  for (std::uint32_t i = 0; i < count; ++i) {
    const TessimorJointSafetyLimits& l = limits[i];
    auto found = joints.find(l.motor);
    // Example of a valid entry: hard limits -3 to 3, soft limits -2.5 to 2.5, band 0.2, which does
    // not exceed the soft width of 5. struct_size must equal the compiled struct size. band and
    // band_parameter are validated here but not stored.
    const bool valid =
        found != joints.end() && l.struct_size == sizeof(TessimorJointSafetyLimits) &&
        std::find(given.begin(), given.end(), l.motor) == given.end() && finite(l.hard_lower) &&
        finite(l.hard_upper) && finite(l.lower) && finite(l.upper) && finite(l.band) &&
        finite(l.band_parameter) && l.hard_lower < l.hard_upper && l.hard_lower <= l.lower &&
        l.upper <= l.hard_upper && l.lower < l.upper && l.band > 0.0F &&
        l.band <= l.upper - l.lower && l.band_parameter > 0.0F;
    if (!valid) throw std::invalid_argument("invalid layered joint safety limits");
    given.push_back(l.motor);
    found->second.hard_lower = l.hard_lower;
    found->second.hard_upper = l.hard_upper;
    found->second.lower = l.lower;
    found->second.upper = l.upper;
  }
  joint_configs_ = std::move(joints);
}

// Builds a persistent, non-promoting hold mailbox that keeps each arm motor at its current
// measured position. Any unusable reading throws before active_mailbox_ is touched.
void SafetyRuntime::initialize_arm_mailbox_from_feedback(std::uint32_t mode, bool require_enabled) {
  ArmMailbox mailbox;
  mailbox.valid = true;
  mailbox.promote = false;
  mailbox.lifetime = TESSIMOR_COMMAND_LIFETIME_PERSISTENT;
  mailbox.generation = next_arm_generation();
  mailbox.submitted_at = Clock::now();
  mailbox.ordinary = true;
  // PV holds get a reference acceleration limit, while MIT holds leave it at 0. pv_velocity_limit
  // caps PV holds at the hold velocity.
  mailbox.max_reference_acceleration = mode == TESSIMOR_CONTROL_MODE_PV ? 6.0F : 0.0F;
  mailbox.pv_velocity_limit = config_.hold_velocity;
  for (const MotorRecord& record : motors_) {
    if (record.descriptor.gripper != 0) continue;
    void* handle = record.descriptor.handle;
    const FeedbackReading reading = read_feedback(handle);
    const TessimorMotorState& motor_state = reading.state;
    // Status 1 is always accepted. Status 0 is accepted only when the caller does not require the
    // motor to be enabled already.
    const bool usable = reading.fresh && reading.has_state && finite(motor_state.position) &&
                        finite(motor_state.velocity) && finite(motor_state.torque) &&
                        (motor_state.status == 1 || (motor_state.status == 0 && !require_enabled));
    if (!usable) {
      throw std::runtime_error(std::string(record.descriptor.role) +
                               (require_enabled
                                    ? ": fresh enabled feedback is required before enable"
                                    : ": fresh fault-free feedback is required before enable"));
    }
    const float position = motor_state.position;
    if (mode == TESSIMOR_CONTROL_MODE_PV) {
      // The PV reference, velocity and settle arrays are pushed in lockstep, so each index lines
      // up with pv_commands.
      mailbox.pv_commands.push_back(TessimorPosVelCommand{handle, position, config_.hold_velocity});
      mailbox.reference_positions.push_back(position);
      mailbox.reference_velocities.push_back(0.0F);
      mailbox.pv_reference_velocities.push_back(0.0F);
      mailbox.settle_counters.push_back(0);
      mailbox.settled.push_back(0);
    } else {
      auto joint = joint_configs_.find(handle);
      if (joint != joint_configs_.end()) {
        // Configured joints hold with their direct gains and hold torque. Otherwise the
        // descriptor's safe-hold gains are used with zero torque.
        mailbox.mit_commands.push_back(
            TessimorMitCommand{handle, position, 0.0F, joint->second.direct_kp,
                               joint->second.direct_kd, joint->second.hold_torque});
      } else {
        mailbox.mit_commands.push_back(TessimorMitCommand{handle, position, 0.0F,
                                                          record.descriptor.safe_hold_kp,
                                                          record.descriptor.safe_hold_kd, 0.0F});
      }
    }
    // targets is filled for both modes, so it stays index-aligned with whichever command vector is
    // in use.
    mailbox.targets.push_back(position);
  }
  // Both vectors can be empty only when the layout has no arm motors at all.
  if (mailbox.pv_commands.empty() && mailbox.mit_commands.empty()) {
    throw std::runtime_error("runtime requires at least one active arm motor");
  }
  // Written with the state mutex too, so that the worker can read `promote` and `lifetime` for
  // its watchdog decision under the state mutex alone.
  std::lock_guard lock(state_mutex_);
  active_mailbox_ = std::move(mailbox);
}

}  // namespace tessimor
