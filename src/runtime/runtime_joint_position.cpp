/*
 * Turns ordinary joint position commands into per-period MIT and PV frames and derives the
 * follower arm's commands during bimanual follow. The set_joint_* entry points gather the caller's
 * targets, and install_joint_position checks them against the arm layout, joint limits, runtime
 * state and feedback, then replaces active_mailbox_ while holding the command transaction and
 * state_mutex_. step_ordinary_mit and step_ordinary_pv advance that mailbox by one control period.
 * derive_follow overwrites the follower's entries from the leader's commands in the same mailbox,
 * and refresh_follow_locked publishes the cycle's result into follow_status_. The update_* methods
 * change the limits of an installed ordinary PV command in place and wake the worker.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "runtime/bimanual_follow.h"
#include "runtime/runtime.h"
#include "runtime/runtime_control_cycle.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// A joint counts as settled only while its fed-back position stays within this distance of the
// target.
constexpr float kSettlePositionWindow = 0.002F;        // rad
// Compared against the fed-back velocity after dividing by the motor's velocity_scale, so the
// window is the same in logical units on every joint.
constexpr float kSettleVelocityWindow = 0.02F;         // logical rad/s
// A target that moves by no more than this keeps or continues a joint's settle state; both
// step_ordinary_pv and install_joint_position use it.
constexpr float kTargetChangeWindow = 0.00038147555F;  // rad, 25/65535
// Consecutive in-window periods needed before a joint is marked settled; the counter saturates
// here.
constexpr std::uint16_t kSettleCount = 25;             // periods

// Thrown when a mailbox's parallel vectors or limits disagree, which these steps treat as a broken
// invariant, not as bad user input.
[[noreturn]] void inconsistent() {
  throw std::runtime_error("ordinary joint position state is internally inconsistent");
}

bool finite_non_negative(float value) { return SafetyRuntime::finite(value) && value >= 0.0F; }

// Trapezoidal profile velocity toward a target `distance` away, from `previous`; 0 when any input
// is unusable.
float profile_velocity(float previous, float distance, float velocity_limit, float acceleration,
                       float dt) {
  // Negative distance is not rejected here; the max(..., 0) under the square root turns it into a
  // top speed of 0.
  if (!SafetyRuntime::finite(previous) || previous < 0.0F || !SafetyRuntime::finite(distance) ||
      !SafetyRuntime::finite(velocity_limit) || velocity_limit <= 0.0F ||
      !SafetyRuntime::finite(acceleration) || acceleration <= 0.0F || !SafetyRuntime::finite(dt) ||
      dt <= 0.0F) {
    return 0.0F;
  }
  // Top speed from which the joint can still stop within `distance` at `acceleration`, capped at
  // the limit. Example: a=6, d=0.12 gives sqrt(1.44)=1.2; with a limit of 2 the top is 1.2.
  const float top =
      std::min(std::sqrt(std::max(2.0F * acceleration * distance, 0.0F)), velocity_limit);
  const float current = std::min(velocity_limit, previous);
  // Accelerate by a*dt up to the top, or brake by a*dt down to it. Example: previous 0.5, a=6,
  // dt=0.002 and top 1.2 give 0.512; previous 1.5 with top 1.2 gives 1.488.
  if (top >= current) return std::min(current + acceleration * dt, top);
  return std::max(current - acceleration * dt, top);
}

// Linear search by motor pointer; returns commands.size() when the motor is absent, which every
// caller tests as the not-found value.
template <typename Command>
std::size_t index_of(const std::vector<Command>& commands, void* motor) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].motor == motor) return i;
  }
  return commands.size();
}

}  // namespace

// `state` is written even when the result is false, so callers may read it for messages. Usable
// means fresh, present, status 1 and finite position and velocity.
bool SafetyRuntime::usable_feedback(void* motor, TessimorMotorState& state) const {
  const FeedbackReading reading = read_feedback(motor);
  state = reading.state;
  return reading.fresh && reading.has_state && state.status == 1 && finite(state.position) &&
         finite(state.velocity);
}

// One control period of an ordinary MIT command. Targets and MIT commands are parallel vectors
// with the same index per joint.
void SafetyRuntime::step_ordinary_mit(ArmMailbox& mailbox, bool degraded) const {
  if (mailbox.mit_commands.size() != mailbox.targets.size() ||
      !finite_non_negative(mailbox.max_reference_velocity)) {
    inconsistent();
  }
  // DEGRADED runs at a quarter of the reference velocity; step is the most a command position may
  // move this period.
  const float velocity = mailbox.max_reference_velocity * (degraded ? 0.25F : 1.0F);
  const float step = velocity / static_cast<float>(control_rate_);
  for (std::size_t i = 0; i < mailbox.mit_commands.size(); ++i) {
    TessimorMitCommand& command = mailbox.mit_commands[i];
    // Direct MIT jumps straight to the target; otherwise the position moves toward it by at most
    // one step.
    if (mailbox.direct_mit) {
      command.position = mailbox.targets[i];
    } else {
      // Example: step 0.002 and remaining 0.005 move by +0.002; remaining -0.001 is not below
      // -step, so min(step, -0.001) lands exactly on the target.
      const float remaining = mailbox.targets[i] - command.position;
      command.position = remaining < -step ? command.position - step
                                           : command.position + std::min(step, remaining);
    }
    command.velocity = 0.0F;
    command.feedforward_torque = 0.0F;
  }
}

// One control period of an ordinary PV command. The frame's position is always the target itself;
// only its velocity field, the profile speed the drive may use, is shaped here, and it drops to 0
// once the joint has settled.
void SafetyRuntime::step_ordinary_pv(ArmMailbox& mailbox, bool degraded) const {
  const std::size_t n = mailbox.pv_commands.size();
  if (mailbox.targets.size() != n || mailbox.reference_positions.size() != n ||
      mailbox.reference_velocities.size() != n || mailbox.pv_reference_velocities.size() != n ||
      (mailbox.per_joint_limits && (mailbox.joint_velocity_limits.size() != n ||
                                    mailbox.joint_acceleration_limits.size() != n)) ||
      !finite_non_negative(mailbox.max_reference_velocity) ||
      !finite(mailbox.max_reference_acceleration) || !(mailbox.max_reference_acceleration > 0.0F) ||
      !finite_non_negative(mailbox.pv_velocity_limit)) {
    inconsistent();
  }
  // Velocity limits are scaled by 0.25 and accelerations by 0.0625 when degraded, so sqrt(2*a*d)
  // in profile_velocity falls by the same 0.25 as the velocity limit.
  const float scale = degraded ? 0.25F : 1.0F;
  const float dt = 1.0F / static_cast<float>(control_rate_);
  // Settle bookkeeping that does not match the command count is rebuilt from scratch, with every
  // joint unsettled and the current targets as the reference for target changes.
  if (mailbox.settle_counters.size() != n || mailbox.settled.size() != n ||
      mailbox.last_targets.size() != n) {
    mailbox.settle_counters.assign(n, 0);
    mailbox.settled.assign(n, 0);
    mailbox.last_targets = mailbox.targets;
  }
  for (std::size_t i = 0; i < n; ++i) {
    TessimorPosVelCommand& command = mailbox.pv_commands[i];
    const float target = mailbox.targets[i];
    const float limit = scale * (mailbox.per_joint_limits ? mailbox.joint_velocity_limits[i]
                                                          : mailbox.pv_velocity_limit);
    const float acceleration = mailbox.per_joint_limits ? mailbox.joint_acceleration_limits[i]
                                                        : mailbox.max_reference_acceleration;
    mailbox.reference_positions[i] = target;
    mailbox.reference_velocities[i] = 0.0F;
    command.position = target;

    TessimorMotorState state{};
    // Without usable feedback the joint gets velocity 0. A settled joint keeps its settled flag
    // and reference target; an unsettled one restarts its count from the current target.
    if (!usable_feedback(command.motor, state)) {
      if (mailbox.settled[i] == 0) {
        mailbox.settle_counters[i] = 0;
        mailbox.last_targets[i] = target;
      }
      command.velocity = 0.0F;
      mailbox.pv_reference_velocities[i] = 0.0F;
      continue;
    }
    // The profile uses the previous period's profile speed, so the velocity ramps across periods
    // instead of being recomputed from rest.
    const float distance = std::fabs(state.position - target);
    // A PV frame's velocity limit is rad/s of the drive's own position, which carries no unit
    // factor: the limits go out as the joint's rad/s and rad/s², on every joint alike.
    const float velocity = profile_velocity(mailbox.pv_reference_velocities[i], distance, limit,
                                            scale * scale * acceleration, dt);
    // Measured against the target recorded when counting last restarted, so slow drift adds up:
    // several small moves that together pass the window still break settling.
    const float target_change = std::fabs(target - mailbox.last_targets[i]);

    if (mailbox.settled[i] != 0) {
      // A settled joint leaves the settled state when it is pushed out of the position window or
      // its target moves; it then gets this period's profile velocity.
      if (distance > kSettlePositionWindow || target_change > kTargetChangeWindow) {
        mailbox.settled[i] = 0;
        mailbox.settle_counters[i] = 0;
        mailbox.last_targets[i] = target;
      } else {
        command.velocity = 0.0F;
        mailbox.pv_reference_velocities[i] = 0.0F;
        continue;
      }
    } else if (distance <= kSettlePositionWindow &&
               // The fed-back velocity is in the drive's native units.
               std::fabs(state.velocity) <= kSettleVelocityWindow / velocity_scale(command.motor) &&
               target_change <= kTargetChangeWindow) {
      // In-window periods before the 25th still send the profile velocity; only on the 25th does
      // the joint switch to velocity 0.
      if (mailbox.settle_counters[i] < kSettleCount) ++mailbox.settle_counters[i];
      if (mailbox.settle_counters[i] >= kSettleCount) {
        mailbox.settled[i] = 1;
        command.velocity = 0.0F;
        mailbox.pv_reference_velocities[i] = 0.0F;
        continue;
      }
    } else {
      // Any period outside the windows restarts counting and makes the current target the new
      // reference.
      mailbox.settle_counters[i] = 0;
      mailbox.last_targets[i] = target;
    }
    command.velocity = velocity;
    mailbox.pv_reference_velocities[i] = velocity;
  }
}

// Writes the follower arm's commands into the mailbox from the leader's current commands this
// cycle. Returns false with `error` set on any unusable input; the mailbox may already hold
// updates for earlier joints when it fails.
bool SafetyRuntime::derive_follow(ArmMailbox& mailbox, CycleSnapshot& snapshot,
                                  std::string& error) const {
  const std::uint32_t leader = snapshot.leader_side;
  const std::uint32_t follower = 1 - leader;
  const GravityArm* leader_arm = nullptr;
  const GravityArm* follower_arm = nullptr;
  // Finds the gravity arm of each side; if several share a side, the last one wins.
  for (const GravityArm& arm : gravity_arms_) {
    if (arm.side == leader) leader_arm = &arm;
    if (arm.side == follower) follower_arm = &arm;
  }
  if (!mailbox.ordinary || !snapshot.follow_start_complete || leader_arm == nullptr ||
      follower_arm == nullptr) {
    error = "bimanual follow requires an ordinary PV/MIT position command";
    return false;
  }
  // The mode comes from the snapshot, and the matching command vector must hold both arms' motors,
  // else the layout errors below fire.
  const bool pv_mode = snapshot.mode == TESSIMOR_CONTROL_MODE_PV;
  const float gain = snapshot.state == TESSIMOR_RUNTIME_STATE_DEGRADED ? 0.25F : 1.0F;
  // Per-period MIT ramp step; the degraded gain applies to velocity here, and squared to
  // acceleration in the per-joint PV path below.
  const float step = gain * mailbox.max_reference_velocity / static_cast<float>(control_rate_);
  const float dt = 1.0F / static_cast<float>(control_rate_);
  std::array<float, 7>& ramp = snapshot.ramp_positions;
  std::array<float, 7>& ramp_velocity = snapshot.ramp_velocities;
  float max_error = 0.0F;

  // Joints are paired by index: joint j of the leader arm drives joint j of the follower arm.
  for (std::size_t j = 0; j < 7; ++j) {
    void* leader_motor = leader_arm->motors[j];
    void* follower_motor = follower_arm->motors[j];
    const float leader_direction = leader_arm->directions[j];
    const float follower_direction = follower_arm->directions[j];
    TessimorMotorState leader_state{};
    TessimorMotorState follower_state{};
    if (!usable_feedback(leader_motor, leader_state) ||
        !usable_feedback(follower_motor, follower_state)) {
      error = role_of(leader_motor) + " / " + role_of(follower_motor) +
              ": bimanual follow requires fresh enabled feedback";
      return false;
    }
    float leader_command = 0.0F;
    if (pv_mode) {
      const std::size_t k = index_of(mailbox.pv_commands, leader_motor);
      if (k == mailbox.pv_commands.size()) {
        error = "PV bimanual follow lost the leader product layout";
        return false;
      }
      leader_command = mailbox.pv_commands[k].position;
    } else {
      const std::size_t k = index_of(mailbox.mit_commands, leader_motor);
      if (k == mailbox.mit_commands.size()) {
        error = "MIT bimanual follow lost the leader product layout";
        return false;
      }
      leader_command = mailbox.mit_commands[k].position;
    }
    // follow_start holds 7 start positions per side, side 0 first, so the leader's joint j is at
    // 7*leader + j.
    const float target = follower_target(leader_command, snapshot.follow_start[7 * leader + j],
                                         snapshot.follow_start[7 * follower + j], leader_direction,
                                         follower_direction);
    const JointControlConfig& limits = joint_config(follower_motor);
    // The limit check is on the raw target; the message multiplies target and limits by the
    // follower direction, so a negative direction flips the interval. Example: lower -1, upper 2,
    // direction -1 report [-2, 1].
    if (!finite(target) || target < limits.lower || target > limits.upper) {
      const float low = follower_direction > 0.0F ? limits.lower : -limits.upper;
      const float high = follower_direction > 0.0F ? limits.upper : -limits.lower;
      error = role_of(follower_motor) +
              ": bimanual target=" + six_decimals(target * follower_direction) +
              " rad exceeds product limits=[" + six_decimals(low) + ", " + six_decimals(high) +
              "] rad";
      return false;
    }
    if (!pv_mode) {
      // The ramp lives in the snapshot so it carries over between cycles; non-direct MIT moves it
      // by at most one step toward the target per period.
      ramp[j] = mailbox.direct_mit ? target : ramp[j] + std::clamp(target - ramp[j], -step, step);
      const std::size_t k = index_of(mailbox.mit_commands, follower_motor);
      if (k == mailbox.mit_commands.size()) {
        error = "MIT bimanual follow lost the follower product layout";
        return false;
      }
      mailbox.mit_commands[k].position = ramp[j];
      mailbox.mit_commands[k].velocity = 0.0F;
      mailbox.mit_commands[k].feedforward_torque = 0.0F;
      mailbox.targets[k] = target;
    } else {
      // With per-joint limits the ramp jumps to the target and the drive's profile speed below
      // does the shaping; otherwise follow_pv_ramp_step moves the ramp position and velocity.
      if (mailbox.per_joint_limits) {
        ramp[j] = target;
        ramp_velocity[j] = 0.0F;
      } else {
        const FollowRamp next = follow_pv_ramp_step({ramp[j], ramp_velocity[j]}, target,
                                                    mailbox.max_reference_acceleration,
                                                    gain * mailbox.max_reference_velocity, dt);
        ramp[j] = next.position;
        ramp_velocity[j] = next.velocity;
      }
      const std::size_t k = index_of(mailbox.pv_commands, follower_motor);
      if (k == mailbox.pv_commands.size()) {
        error = "PV bimanual follow lost the follower product layout";
        return false;
      }
      TessimorPosVelCommand& command = mailbox.pv_commands[k];
      command.position = ramp[j];
      mailbox.reference_velocities[k] = ramp_velocity[j];
      mailbox.targets[k] = target;
      // The follower's settle state is cleared every cycle, so settling never takes hold while
      // following.
      mailbox.settle_counters[k] = 0;
      mailbox.settled[k] = 0;
      mailbox.last_targets[k] = target;
      // Shared limits send a fixed speed no lower than the configured hold velocity.
      if (!mailbox.per_joint_limits) {
        command.velocity = std::max(mailbox.pv_velocity_limit, config_.hold_velocity);
      } else {
        // The per-joint limits belong to the command's own index, whatever the command order.
        if (k >= mailbox.joint_velocity_limits.size() ||
            k >= mailbox.joint_acceleration_limits.size() ||
            k >= mailbox.pv_reference_velocities.size()) {
          inconsistent();
        }
        // Per-joint limits use the command's own index k and the distance from the follower's
        // fed-back position, then store the result for the next cycle's profile.
        command.velocity = profile_velocity(mailbox.pv_reference_velocities[k],
                                            std::fabs(target - follower_state.position),
                                            gain * mailbox.joint_velocity_limits[k],
                                            gain * gain * mailbox.joint_acceleration_limits[k], dt);
        mailbox.pv_reference_velocities[k] = command.velocity;
      }
    }
    // Leader positions and tracking error are reported multiplied by the arm's direction.
    snapshot.leader_positions[j] = leader_direction * leader_state.position;
    // The tracking error compares the commanded ramp, not the target, with the follower's fed-back
    // position.
    max_error = std::max(max_error, std::fabs(follower_direction * ramp[j] -
                                              follower_direction * follower_state.position));
  }
  snapshot.max_tracking_error = max_error;
  return true;
}

// Publishes one successful follow cycle: keeps the snapshot's ramps for the next cycle and fills
// follow_status_ as active with full progress, counting the cycle.
void SafetyRuntime::refresh_follow_locked(const CycleSnapshot& snapshot) {
  const std::uint32_t leader = snapshot.leader_side;
  const GravityArm* follower_arm = nullptr;
  for (const GravityArm& arm : gravity_arms_) {
    if (arm.side == 1 - leader) follower_arm = &arm;
  }
  follower_ramp_positions_ = snapshot.ramp_positions;
  follower_ramp_velocities_ = snapshot.ramp_velocities;
  follow_status_.follow_state = 2;
  follow_status_.active = 1;
  follow_status_.leader_side = leader;
  follow_status_.follower_side = 1 - leader;
  follow_status_.progress = 1.0F;
  ++follow_status_.control_cycles;
  for (std::size_t j = 0; j < 7; ++j) {
    follow_status_.leader_positions[j] = snapshot.leader_positions[j];
    // Follower targets are reported as ramp positions multiplied by the follower's direction, with
    // 1 when no follower arm is found.
    const float direction = follower_arm != nullptr ? follower_arm->directions[j] : 1.0F;
    follow_status_.follower_targets[j] = direction * snapshot.ramp_positions[j];
  }
  follow_status_.max_tracking_error = snapshot.max_tracking_error;
}

void SafetyRuntime::reset_bimanual_follow_locked() {
  follow_active_ = false;
  follow_start_positions_.clear();
  follower_ramp_positions_.fill(0.0F);
  follower_ramp_velocities_.fill(0.0F);
  follow_status_ = TessimorBimanualFollowStatus{};
  // struct_size is restored after value-initialising the status, so the cleared status still
  // carries its size.
  follow_status_.struct_size = sizeof(TessimorBimanualFollowStatus);
}

// ---- Ordinary joint position commands --------------------------------------------------------

namespace {

// Used by the set_joint_pv overloads and set_joint_pv_speed that take no acceleration.
constexpr float kDefaultPvAcceleration = 6.0F;  // rad/s^2

// Copies caller targets into (motor, position) pairs, rejecting the whole list on a null or empty
// array or on any entry with a wrong struct_size, null motor or non-finite position. Completeness
// and duplicates are checked later by install_joint_position.
template <typename Target>
SafetyRuntime::JointTargets collect_targets(const Target* targets, std::uint32_t count,
                                            const char* label) {
  if (targets == nullptr || count == 0) {
    throw std::invalid_argument(std::string("ordinary ") + label + " position target is empty");
  }
  SafetyRuntime::JointTargets list;
  list.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const Target& target = targets[i];
    if (target.struct_size != sizeof(Target) || target.motor == nullptr ||
        !SafetyRuntime::finite(target.position)) {
      throw std::invalid_argument(std::string("ordinary ") + label +
                                  " position command contains invalid values");
    }
    list.emplace_back(target.motor, target.position);
  }
  return list;
}

SafetyRuntime::JointTargets collect_targets(const TessimorJointPvTarget* targets,
                                            std::uint32_t count) {
  return collect_targets(targets, count, "PV");
}

SafetyRuntime::JointTargets collect_targets(const TessimorJointMitTarget* targets,
                                            std::uint32_t count) {
  return collect_targets(targets, count, "MIT");
}

// Token 0 means an unplanned command, so the planned entry points refuse it.
void require_token(std::uint64_t planning_token, const char* message) {
  if (planning_token == 0) throw std::logic_error(message);
}

// Returns 0 for an empty list; the profile entry points use it to derive shared limits from
// per-joint ones.
float largest(const std::vector<float>& values) {
  return values.empty() ? 0.0F : *std::max_element(values.begin(), values.end());
}

// A per-joint limit needs a finite velocity in (0, joint limit] and a finite positive
// acceleration.
bool valid_joint_limit(float velocity, float acceleration, float velocity_limit) {
  return SafetyRuntime::finite(velocity) && velocity > 0.0F && velocity <= velocity_limit &&
         SafetyRuntime::finite(acceleration) && acceleration > 0.0F;
}

}  // namespace

// Maps 0..100 percent onto the slowest joint's velocity limit, so one shared speed is allowed on
// every joint.
float SafetyRuntime::ordinary_velocity_from_percent(std::uint32_t mode, float percent) const {
  if (!finite(percent) || percent < 0.0F || percent > 100.0F) {
    throw std::invalid_argument("ordinary speed must be finite and within 0..100");
  }
  std::lock_guard lock(state_mutex_);
  if (joint_configs_.empty()) {
    throw std::runtime_error("ordinary speed scaling requires joint velocity configuration");
  }
  // Example: joint limits 3, 2.5 and 4 give 2.5, and 40 percent yields 1.0.
  float slowest = joint_configs_.begin()->second.velocity_limit;
  for (const auto& [motor, joint] : joint_configs_)
    slowest = std::min(slowest, joint.velocity_limit);
  // MIT speeds are also capped by kMitReferenceVelocityCap before scaling.
  if (mode == TESSIMOR_CONTROL_MODE_MIT) slowest = std::min(slowest, kMitReferenceVelocityCap);
  return percent * slowest / 100.0F;
}

// MIT toward the targets at a shared reference velocity, ramped by step_ordinary_mit.
void SafetyRuntime::set_joint_mit(const TessimorJointMitTarget* targets, std::uint32_t count,
                                  float velocity) {
  install_joint_position(TESSIMOR_CONTROL_MODE_MIT, collect_targets(targets, count), velocity, 0.0F,
                         0.0F, nullptr, 0, nullptr, nullptr, false);
}

// Direct MIT: the reference velocity is 0 and each command jumps to its target with the joint's
// direct gains.
void SafetyRuntime::set_joint_mit_direct(const TessimorJointMitTarget* targets,
                                         std::uint32_t count) {
  install_joint_position(TESSIMOR_CONTROL_MODE_MIT, collect_targets(targets, count), 0.0F, 0.0F,
                         0.0F, nullptr, 0, nullptr, nullptr, true);
}

// The planned variants pass the caller's command transaction and a non-zero token, which
// install_joint_position checks against the runtime's active planning token.
void SafetyRuntime::set_joint_mit_planned(const TessimorJointMitTarget* targets,
                                          std::uint32_t count, float velocity,
                                          const std::unique_lock<std::mutex>& transaction,
                                          std::uint64_t planning_token) {
  require_token(planning_token, "planned MIT command requires a planning token");
  install_joint_position(TESSIMOR_CONTROL_MODE_MIT, collect_targets(targets, count), velocity, 0.0F,
                         0.0F, &transaction, planning_token, nullptr, nullptr, false);
}

void SafetyRuntime::set_joint_mit_direct_planned(const TessimorJointMitTarget* targets,
                                                 std::uint32_t count,
                                                 const std::unique_lock<std::mutex>& transaction,
                                                 std::uint64_t planning_token) {
  require_token(planning_token, "planned direct MIT command requires a planning token");
  install_joint_position(TESSIMOR_CONTROL_MODE_MIT, collect_targets(targets, count), 0.0F, 0.0F,
                         0.0F, &transaction, planning_token, nullptr, nullptr, true);
}

void SafetyRuntime::set_joint_mit_speed(const TessimorJointMitTarget* targets, std::uint32_t count,
                                        float percent) {
  const float velocity = ordinary_velocity_from_percent(TESSIMOR_CONTROL_MODE_MIT, percent);
  install_joint_position(TESSIMOR_CONTROL_MODE_MIT, collect_targets(targets, count), velocity, 0.0F,
                         0.0F, nullptr, 0, nullptr, nullptr, false);
}

void SafetyRuntime::set_joint_pv(const TessimorJointPvTarget* targets, std::uint32_t count,
                                 float velocity, float acceleration, float velocity_limit) {
  install_joint_position(TESSIMOR_CONTROL_MODE_PV, collect_targets(targets, count), velocity,
                         acceleration, velocity_limit, nullptr, 0, nullptr, nullptr, false);
}

// Acceleration defaults to kDefaultPvAcceleration.
void SafetyRuntime::set_joint_pv(const TessimorJointPvTarget* targets, std::uint32_t count,
                                 float velocity, float velocity_limit) {
  set_joint_pv(targets, count, velocity, kDefaultPvAcceleration, velocity_limit);
}

// The reference velocity also serves as the PV velocity limit.
void SafetyRuntime::set_joint_pv(const TessimorJointPvTarget* targets, std::uint32_t count,
                                 float velocity) {
  set_joint_pv(targets, count, velocity, kDefaultPvAcceleration, velocity);
}

void SafetyRuntime::set_joint_pv_planned(const TessimorJointPvTarget* targets, std::uint32_t count,
                                         float velocity, float acceleration, float velocity_limit,
                                         const std::unique_lock<std::mutex>& transaction,
                                         std::uint64_t planning_token) {
  require_token(planning_token, "planned PV command requires a planning token");
  install_joint_position(TESSIMOR_CONTROL_MODE_PV, collect_targets(targets, count), velocity,
                         acceleration, velocity_limit, &transaction, planning_token, nullptr,
                         nullptr, false);
}

void SafetyRuntime::set_joint_pv_speed(const TessimorJointPvTarget* targets, std::uint32_t count,
                                       float percent) {
  const float velocity = ordinary_velocity_from_percent(TESSIMOR_CONTROL_MODE_PV, percent);
  set_joint_pv(targets, count, velocity, kDefaultPvAcceleration, velocity);
}

// Per-joint PV profile: the shared reference velocity, acceleration and velocity limit are the
// largest per-joint values, so each per-joint value is checked against the joint's own limit.
void SafetyRuntime::set_joint_pv_profile(const TessimorJointPvTarget* targets, std::uint32_t count,
                                         const std::vector<float>& velocity,
                                         const std::vector<float>& acceleration) {
  const JointTargets list = collect_targets(targets, count);
  if (velocity.size() != list.size() || acceleration.size() != list.size()) {
    throw std::invalid_argument("ordinary PV per-joint limits must match the target count");
  }
  install_joint_position(TESSIMOR_CONTROL_MODE_PV, list, largest(velocity), largest(acceleration),
                         largest(velocity), nullptr, 0, &velocity, &acceleration, false);
}

void SafetyRuntime::set_joint_pv_profile_planned(const TessimorJointPvTarget* targets,
                                                 std::uint32_t count,
                                                 const std::vector<float>& velocity,
                                                 const std::vector<float>& acceleration,
                                                 const std::unique_lock<std::mutex>& transaction,
                                                 std::uint64_t planning_token) {
  require_token(planning_token, "planned PV profile command requires a planning token");
  const JointTargets list = collect_targets(targets, count);
  if (velocity.size() != list.size() || acceleration.size() != list.size()) {
    throw std::invalid_argument("ordinary PV per-joint limits must match the target count");
  }
  install_joint_position(TESSIMOR_CONTROL_MODE_PV, list, largest(velocity), largest(acceleration),
                         largest(velocity), &transaction, planning_token, &velocity, &acceleration,
                         false);
}

// Validates a complete ordinary command, builds a new arm mailbox and installs it as the active
// one. Argument checks run before any lock, layout and limit checks next, and runtime state, mode,
// transport and feedback checks under state_mutex_; any failure throws before active_mailbox_ is
// touched.
void SafetyRuntime::install_joint_position(
    std::uint32_t mode, const JointTargets& targets, float max_reference_velocity,
    float max_reference_acceleration, float pv_velocity_limit,
    const std::unique_lock<std::mutex>* transaction, std::uint64_t planning_token,
    const std::vector<float>* joint_velocity_limits,
    const std::vector<float>* joint_acceleration_limits, bool direct) {
  const bool pv = mode == TESSIMOR_CONTROL_MODE_PV;
  const std::string label = pv ? "PV" : "MIT";
  // Either pointer alone marks per-joint limits; the PV check below then requires both vectors
  // with the target count.
  const bool per_joint = joint_velocity_limits != nullptr || joint_acceleration_limits != nullptr;

  // Arguments, before any lock.
  if (!finite_non_negative(max_reference_velocity)) {
    throw std::invalid_argument("max_reference_velocity must be finite and non-negative");
  }
  if (pv) {
    if (!finite_non_negative(pv_velocity_limit)) {
      throw std::invalid_argument("pv_velocity_limit must be finite and non-negative");
    }
    if (direct) throw std::invalid_argument("direct MIT behavior requires MIT mode");
    if (!finite(max_reference_acceleration) || !(max_reference_acceleration > 0.0F)) {
      throw std::invalid_argument("max_reference_acceleration must be finite and positive");
    }
    if (per_joint && (joint_velocity_limits == nullptr || joint_acceleration_limits == nullptr ||
                      joint_velocity_limits->size() != targets.size() ||
                      joint_acceleration_limits->size() != targets.size())) {
      throw std::invalid_argument(
          "ordinary PV per-joint limits must match the complete target layout");
    }
  } else {
    if (direct && mode != TESSIMOR_CONTROL_MODE_MIT) {
      throw std::invalid_argument("direct MIT behavior requires MIT mode");
    }
    if (per_joint) {
      throw std::invalid_argument(
          "ordinary PV per-joint limits must match the complete target layout");
    }
  }
  // The command must hold exactly one target per non-gripper motor: the count check plus the
  // known-motor and duplicate checks below make the targets a permutation of the arm motors, in
  // any order.
  const auto arm_motors = static_cast<std::size_t>(
      std::count_if(motors_.begin(), motors_.end(),
                    [](const MotorRecord& record) { return record.descriptor.gripper == 0; }));
  if (targets.size() != arm_motors) {
    throw std::invalid_argument("ordinary " + label +
                                " position command must contain every active arm joint");
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    void* motor = targets[i].first;
    const MotorRecord* record = find_motor(motor);
    if (record == nullptr || record->descriptor.gripper != 0) {
      throw std::invalid_argument("ordinary " + label +
                                  " position command contains an unexpected motor");
    }
    for (std::size_t k = 0; k < i; ++k) {
      if (targets[k].first == motor) {
        throw std::invalid_argument("ordinary " + label +
                                    " position command contains duplicate motors");
      }
    }
    // Shared limits are checked per joint, so the joint with the lowest velocity limit bounds the
    // whole command.
    const JointControlConfig& joint = joint_config(motor);
    if (max_reference_velocity > joint.velocity_limit) {
      throw std::invalid_argument(role_of(motor) + ": shared " + label +
                                  " reference velocity exceeds joint safety limit");
    }
    if (pv && pv_velocity_limit > joint.velocity_limit) {
      throw std::invalid_argument(role_of(motor) +
                                  ": PV velocity limit exceeds joint safety limit");
    }
    if (per_joint && !valid_joint_limit((*joint_velocity_limits)[i],
                                        (*joint_acceleration_limits)[i], joint.velocity_limit)) {
      throw std::invalid_argument(role_of(motor) + ": invalid ordinary PV per-joint motion limit");
    }
    // Checks the target position with zero velocity and torque, since only a position is given.
    validate_position_velocity_torque(motor, targets[i].second, 0.0F, 0.0F);
  }

  // The command transaction: the caller's, or one of our own that waits for the worker's cycle.
  std::unique_lock<std::mutex> own_transaction;
  // A caller's transaction must hold this runtime's command_mutex_; a token without a transaction
  // is a logic error.
  if (transaction != nullptr) {
    if (!transaction->owns_lock() || transaction->mutex() != &command_mutex_) {
      throw std::logic_error("planned joint position requires the Runtime command transaction");
    }
  } else {
    if (planning_token != 0) {
      throw std::logic_error("planned joint position token requires a command transaction");
    }
    own_transaction = begin_command_transaction();
  }
  // Taken before waiting for state_mutex_, so the time reflects when the command arrived.
  const TimePoint submitted_at = Clock::now();
  std::lock_guard lock(state_mutex_);
  // A non-zero token must still be the active one; otherwise the state changed after planning and
  // the command is refused.
  if (planning_token != 0 && planning_token != active_planning_token_) {
    throw std::runtime_error("Runtime state changed while planning the command");
  }

  // The runtime accepts it.
  require_state_for_command(false, false, planning_token);
  end_completed_motion_locked("completed trajectory replaced by ordinary " + label +
                              " position command");
  if (mode != control_mode_) {
    throw std::runtime_error("ordinary " + label +
                             " position command requires matching runtime mode");
  }
  // Every active side must be connected with a healthy transport; one bad side refuses the whole
  // command.
  for (std::uint8_t side = 0; side < 2; ++side) {
    if (side_active(side) &&
        !(side_status_[side].connected && side_status_[side].transport_healthy)) {
      throw std::runtime_error(std::string(side_label(side)) +
                               " transport is not healthy for ordinary " + label +
                               " position control");
    }
  }

  // The new set, continuing the reference of a running ordinary command.
  ArmMailbox mailbox;
  // The mailbox is persistent and promoting, with a new generation, so the worker treats it as a
  // new command.
  mailbox.valid = true;
  mailbox.promote = true;
  mailbox.lifetime = TESSIMOR_COMMAND_LIFETIME_PERSISTENT;
  mailbox.generation = next_arm_generation();
  mailbox.submitted_at = submitted_at;
  mailbox.ordinary = true;
  mailbox.direct_mit = !pv && direct;
  mailbox.per_joint_limits = per_joint;
  mailbox.max_reference_velocity = max_reference_velocity;
  mailbox.max_reference_acceleration = max_reference_acceleration;
  mailbox.pv_velocity_limit = pv_velocity_limit;
  if (per_joint) {
    mailbox.joint_velocity_limits = *joint_velocity_limits;
    mailbox.joint_acceleration_limits = *joint_acceleration_limits;
  }
  const ArmMailbox& running = active_mailbox_;
  // A running ordinary mailbox is continued: new commands start from its reference instead of from
  // feedback, so replacing targets mid-motion causes no jump.
  const bool continues = running.valid && running.ordinary;
  for (const auto& [motor, target] : targets) {
    const MotorRecord& record = *find_motor(motor);
    const FeedbackReading reading = read_feedback(motor);
    const TessimorMotorState& state = reading.state;
    // This check needs a finite position but, unlike usable_feedback, does not test velocity.
    const bool fresh =
        reading.fresh && reading.has_state && finite(state.position) && state.status == 1;
    if (!fresh) {
      throw std::runtime_error(std::string(side_label(record.descriptor.side)) + "/" +
                               record.descriptor.role +
                               ": complete fresh enabled feedback is required for ordinary " +
                               label + " position control");
    }
    const JointControlConfig& joint = joint_config(motor);
    if (!pv) {
      // Non-direct MIT starts from the fed-back position or the running command's position; direct
      // MIT starts at the target. Gains are chosen by the direct flag.
      float reference = state.position;
      if (continues) {
        const std::size_t k = index_of(running.mit_commands, motor);
        if (k == running.mit_commands.size()) {
          throw std::runtime_error(
              "ordinary MIT position state does not match the active arm layout");
        }
        reference = running.mit_commands[k].position;
      }
      mailbox.mit_commands.push_back(TessimorMitCommand{
          motor, direct ? target : reference, 0.0F, direct ? joint.direct_kp : joint.follow_kp,
          direct ? joint.direct_kd : joint.follow_kd, 0.0F});
      mailbox.targets.push_back(target);
      continue;
    }
    // A fresh PV command starts at the fed-back position with zero speed and unsettled.
    if (!continues) {
      mailbox.pv_commands.push_back(TessimorPosVelCommand{motor, state.position, 0.0F});
      mailbox.reference_positions.push_back(state.position);
      mailbox.reference_velocities.push_back(0.0F);
      mailbox.pv_reference_velocities.push_back(0.0F);
      mailbox.settle_counters.push_back(0);
      mailbox.settled.push_back(0);
      mailbox.last_targets.push_back(target);
      mailbox.targets.push_back(target);
      continue;
    }
    const std::size_t k = index_of(running.pv_commands, motor);
    const std::size_t n = running.pv_commands.size();
    if (k == n) {
      throw std::runtime_error("ordinary PV reference state does not match the active arm layout");
    }
    if (running.reference_positions.size() != n || running.reference_velocities.size() != n) {
      throw std::runtime_error("ordinary PV reference velocity state is inconsistent");
    }
    // The profile goes on from where the running command's reference is, at its speed.
    const float profile_velocity =
        running.pv_reference_velocities.size() == n ? running.pv_reference_velocities[k] : 0.0F;
    // The profile speed is carried over when the running mailbox has one per command, else it
    // restarts from 0.
    mailbox.pv_commands.push_back(
        TessimorPosVelCommand{motor, running.pv_commands[k].position, profile_velocity});
    mailbox.reference_positions.push_back(running.reference_positions[k]);
    mailbox.reference_velocities.push_back(running.reference_velocities[k]);
    mailbox.pv_reference_velocities.push_back(profile_velocity);
    // A joint that settled keeps its settled state while its target stays within one step.
    const bool settle_state_complete = running.settle_counters.size() == n &&
                                       running.settled.size() == n &&
                                       running.last_targets.size() == n;
    // Example: a target 0.0002 rad from the running reference keeps the settle count and flag;
    // 0.001 rad resets them.
    if (settle_state_complete &&
        std::fabs(target - running.last_targets[k]) <= kTargetChangeWindow) {
      mailbox.settle_counters.push_back(running.settle_counters[k]);
      mailbox.settled.push_back(running.settled[k]);
      mailbox.last_targets.push_back(running.last_targets[k]);
    } else {
      mailbox.settle_counters.push_back(0);
      mailbox.settled.push_back(0);
      mailbox.last_targets.push_back(target);
    }
    mailbox.targets.push_back(target);
  }

  // Commit.
  clear_pending_arm_mailbox();
  active_mailbox_ = std::move(mailbox);
  ordinary_install_pending_ = true;
  // The token is used up on success, so the same plan cannot install a second command.
  if (planning_token != 0) active_planning_token_ = 0;
  notify_worker();
}

// Changes the shared limits of the installed ordinary command under command_mutex_ alone. With no
// valid ordinary mailbox it does nothing; an ordinary mailbox with no PV commands throws.
void SafetyRuntime::update_joint_pv_motion_limits(float max_reference_velocity,
                                                  float max_reference_acceleration,
                                                  float pv_velocity_limit) {
  if (!finite_non_negative(max_reference_velocity)) {
    throw std::invalid_argument("max_reference_velocity must be finite and non-negative");
  }
  if (!finite_non_negative(pv_velocity_limit)) {
    throw std::invalid_argument("pv_velocity_limit must be finite and non-negative");
  }
  if (!finite(max_reference_acceleration) || !(max_reference_acceleration > 0.0F)) {
    throw std::invalid_argument("max_reference_acceleration must be finite and positive");
  }
  {
    std::lock_guard command(command_mutex_);
    ArmMailbox& mailbox = active_mailbox_;
    if (!mailbox.valid || !mailbox.ordinary) return;
    if (mailbox.pv_commands.empty()) {
      throw std::runtime_error("PV motion-limit update requires an active ordinary PV command");
    }
    // All joints are checked before anything is written, so a rejected update leaves the mailbox
    // unchanged.
    for (const TessimorPosVelCommand& command : mailbox.pv_commands) {
      const float limit = joint_config(command.motor).velocity_limit;
      if (max_reference_velocity > limit || pv_velocity_limit > limit) {
        throw std::invalid_argument("ordinary PV velocity exceeds joint safety limit");
      }
    }
    mailbox.max_reference_velocity = max_reference_velocity;
    mailbox.max_reference_acceleration = max_reference_acceleration;
    mailbox.pv_velocity_limit = pv_velocity_limit;
    // Every command's speed is reset to the new limit, or the hold velocity if larger.
    for (TessimorPosVelCommand& command : mailbox.pv_commands) {
      command.velocity = std::max(pv_velocity_limit, config_.hold_velocity);
    }
  }
  // The worker is woken after command_mutex_ is released.
  notify_worker();
}

// Replaces the per-joint limits of the installed per-joint ordinary PV command; the vectors follow
// the command order, not the order of the original targets.
void SafetyRuntime::update_joint_pv_profile_limits(const std::vector<float>& velocity,
                                                   const std::vector<float>& acceleration) {
  if (velocity.empty() || velocity.size() != acceleration.size()) {
    throw std::invalid_argument("ordinary PV per-joint limits must have the same non-zero size");
  }
  {
    // Quietly returns when no promoting ordinary per-joint PV command is active.
    std::lock_guard command(command_mutex_);
    ArmMailbox& mailbox = active_mailbox_;
    // The enable hold does not promote and is never changed here.
    if (!mailbox.valid || !mailbox.promote || !mailbox.ordinary || !mailbox.per_joint_limits ||
        mailbox.pv_commands.empty()) {
      return;
    }
    if (velocity.size() != mailbox.pv_commands.size()) {
      throw std::runtime_error(
          "PV profile-limit update requires an active per-joint ordinary PV command");
    }
    // Validates all entries before writing, so one bad joint leaves the old limits in place.
    for (std::size_t i = 0; i < velocity.size(); ++i) {
      void* motor = mailbox.pv_commands[i].motor;
      if (!valid_joint_limit(velocity[i], acceleration[i], joint_config(motor).velocity_limit)) {
        throw std::invalid_argument(role_of(motor) +
                                    ": invalid ordinary PV per-joint motion limit");
      }
    }
    // The shared maxima are re-derived as the largest per-joint values, as set_joint_pv_profile
    // does.
    mailbox.joint_velocity_limits = velocity;
    mailbox.joint_acceleration_limits = acceleration;
    mailbox.max_reference_velocity = largest(velocity);
    mailbox.max_reference_acceleration = largest(acceleration);
  }
  notify_worker();
}

}  // namespace tessimor
