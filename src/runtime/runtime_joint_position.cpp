#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_control_cycle.h"

namespace tessimor {

namespace {

constexpr float kSettlePositionWindow = 0.002F;        // rad
constexpr float kSettleVelocityWindow = 0.02F;         // logical rad/s
constexpr float kTargetChangeWindow = 0.00038147555F;  // rad, 25/65535
constexpr std::uint16_t kSettleCount = 25;             // periods
constexpr float kFollowSnapWindow = 1e-7F;             // rad

[[noreturn]] void inconsistent() {
  throw std::runtime_error("ordinary joint position state is internally inconsistent");
}

bool finite_non_negative(float value) { return SafetyRuntime::finite(value) && value >= 0.0F; }

// Trapezoidal profile velocity toward a target `distance` away, from `previous`; 0 when any input
// is unusable.
float profile_velocity(float previous, float distance, float velocity_limit, float acceleration,
                       float dt) {
  if (!SafetyRuntime::finite(previous) || previous < 0.0F || !SafetyRuntime::finite(distance) ||
      !SafetyRuntime::finite(velocity_limit) || velocity_limit <= 0.0F ||
      !SafetyRuntime::finite(acceleration) || acceleration <= 0.0F || !SafetyRuntime::finite(dt) ||
      dt <= 0.0F) {
    return 0.0F;
  }
  const float top =
      std::min(std::sqrt(std::max(2.0F * acceleration * distance, 0.0F)), velocity_limit);
  const float current = std::min(velocity_limit, previous);
  if (top >= current) return std::min(current + acceleration * dt, top);
  return std::max(current - acceleration * dt, top);
}

std::string six_decimals(float value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(value));
  return buffer;
}

template <typename Command>
std::size_t index_of(const std::vector<Command>& commands, void* motor) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].motor == motor) return i;
  }
  return commands.size();
}

}  // namespace

bool SafetyRuntime::usable_feedback(void* motor, TessimorMotorState& state) const {
  const std::uint64_t max_age = static_cast<std::uint64_t>(config_.max_feedback_age_ms) * 1'000'000;
  TessimorFeedbackStats stats{};
  return backend_->get_feedback_stats(motor, &stats) == 0 && stats.has_feedback != 0 &&
         stats.age_ns <= max_age && backend_->get_state(motor, &state) == 0 && state.valid != 0 &&
         state.status == 1 && finite(state.position) && finite(state.velocity);
}

void SafetyRuntime::step_ordinary_mit(ArmMailbox& mailbox, bool degraded) const {
  if (mailbox.mit_commands.size() != mailbox.targets.size() ||
      !finite_non_negative(mailbox.max_reference_velocity)) {
    inconsistent();
  }
  const float velocity = mailbox.max_reference_velocity * (degraded ? 0.25F : 1.0F);
  const float step = velocity / static_cast<float>(control_rate_);
  for (std::size_t i = 0; i < mailbox.mit_commands.size(); ++i) {
    TessimorMitCommand& command = mailbox.mit_commands[i];
    if (mailbox.direct_mit) {
      command.position = mailbox.targets[i];
    } else {
      const float remaining = mailbox.targets[i] - command.position;
      command.position = remaining < -step ? command.position - step
                                           : command.position + std::min(step, remaining);
    }
    command.velocity = 0.0F;
    command.feedforward_torque = 0.0F;
  }
}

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
  const float scale = degraded ? 0.25F : 1.0F;
  const float dt = 1.0F / static_cast<float>(control_rate_);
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
    if (!usable_feedback(command.motor, state)) {
      if (mailbox.settled[i] == 0) {
        mailbox.settle_counters[i] = 0;
        mailbox.last_targets[i] = target;
      }
      command.velocity = 0.0F;
      mailbox.pv_reference_velocities[i] = 0.0F;
      continue;
    }
    auto joint = joint_configs_.find(command.motor);
    const float velocity_scale =
        joint == joint_configs_.end() ? 1.0F : joint->second.velocity_scale;
    const float distance = std::fabs(state.position - target);
    const float velocity =
        profile_velocity(mailbox.pv_reference_velocities[i], distance, limit / velocity_scale,
                         scale * scale * acceleration / velocity_scale, dt);
    const float target_change = std::fabs(target - mailbox.last_targets[i]);

    if (mailbox.settled[i] != 0) {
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
               std::fabs(state.velocity) <= kSettleVelocityWindow / velocity_scale &&
               target_change <= kTargetChangeWindow) {
      if (mailbox.settle_counters[i] < kSettleCount) ++mailbox.settle_counters[i];
      if (mailbox.settle_counters[i] >= kSettleCount) {
        mailbox.settled[i] = 1;
        command.velocity = 0.0F;
        mailbox.pv_reference_velocities[i] = 0.0F;
        continue;
      }
    } else {
      mailbox.settle_counters[i] = 0;
      mailbox.last_targets[i] = target;
    }
    command.velocity = velocity;
    mailbox.pv_reference_velocities[i] = velocity;
  }
}

bool SafetyRuntime::derive_follow(ArmMailbox& mailbox, CycleSnapshot& snapshot,
                                  std::string& error) const {
  const std::uint32_t leader = snapshot.leader_side;
  const std::uint32_t follower = 1 - leader;
  const GravityArm* leader_arm = nullptr;
  const GravityArm* follower_arm = nullptr;
  for (const GravityArm& arm : gravity_arms_) {
    if (arm.side == leader) leader_arm = &arm;
    if (arm.side == follower) follower_arm = &arm;
  }
  if (!mailbox.ordinary || !snapshot.follow_start_complete || leader_arm == nullptr ||
      follower_arm == nullptr) {
    error = "bimanual follow requires an ordinary PV/MIT position command";
    return false;
  }
  const bool pv_mode = snapshot.mode == TESSIMOR_CONTROL_MODE_PV;
  const float gain = snapshot.state == TESSIMOR_RUNTIME_STATE_DEGRADED ? 0.25F : 1.0F;
  const float step = gain * mailbox.max_reference_velocity / static_cast<float>(control_rate_);
  const float dt = 1.0F / static_cast<float>(control_rate_);
  std::array<float, 7>& ramp = snapshot.ramp_positions;
  std::array<float, 7>& ramp_velocity = snapshot.ramp_velocities;
  float max_error = 0.0F;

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
    const float target = (leader_command - snapshot.follow_start[7 * leader + j]) *
                             (leader_direction * follower_direction) +
                         snapshot.follow_start[7 * follower + j];
    const JointControlConfig& limits = joint_config(follower_motor);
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
      if (mailbox.per_joint_limits) {
        ramp[j] = target;
        ramp_velocity[j] = 0.0F;
      } else {
        const float a = mailbox.max_reference_acceleration;
        const float v_max = gain * mailbox.max_reference_velocity;
        const float delta = target - ramp[j];
        const float reach = 2.0F * a * std::fabs(delta);
        const float v_top =
            reach <= 0.0F ? 0.0F : std::copysign(std::min(std::sqrt(reach), v_max), delta);
        const float w = ramp_velocity[j];
        float v_new = w - a * dt > v_top ? w - a * dt : std::min(w + a * dt, v_top);
        float p_new = ramp[j] + (w + v_new) / 2.0F * dt;
        const bool crossed = (delta > 0.0F && p_new >= target) ||
                             (delta < 0.0F && p_new <= target) ||
                             std::fabs(delta) <= kFollowSnapWindow;
        if (crossed && std::fabs(w) <= a * dt) {
          p_new = target;
          v_new = 0.0F;
        }
        ramp[j] = p_new;
        ramp_velocity[j] = v_new;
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
      mailbox.settle_counters[k] = 0;
      mailbox.settled[k] = 0;
      mailbox.last_targets[k] = target;
      if (!mailbox.per_joint_limits) {
        command.velocity = std::max(mailbox.pv_velocity_limit, config_.hold_velocity);
      } else {
        const std::size_t f = 7 * follower + j;
        if (f >= mailbox.joint_velocity_limits.size()) inconsistent();
        command.velocity = profile_velocity(mailbox.pv_reference_velocities[k],
                                            std::fabs(target - follower_state.position),
                                            gain * mailbox.joint_velocity_limits[f],
                                            gain * gain * mailbox.joint_acceleration_limits[f], dt);
        mailbox.pv_reference_velocities[k] = command.velocity;
      }
    }
    snapshot.leader_positions[j] = leader_direction * leader_state.position;
    max_error = std::max(max_error, std::fabs(follower_direction * ramp[j] -
                                              follower_direction * follower_state.position));
  }
  snapshot.max_tracking_error = max_error;
  return true;
}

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
  follow_status_.struct_size = sizeof(TessimorBimanualFollowStatus);
}

}  // namespace tessimor
