/*
 * Scales MIT commands so that the torque each joint would produce stays within a scaled per-joint
 * limit, and reports what it did in a stats record. prepare_mit_torque_limited_commands first
 * checks every joint for a configuration and for finite, enabled feedback. It then predicts each
 * joint's torque from gains, errors and feedforward and shrinks the commands of any joint over its
 * limit. mit_torque_limit_stats returns a stored snapshot under the state mutex.
 */
#include <array>
#include <cmath>
#include <string>

#include "runtime/runtime.h"

namespace tessimor {

// Returns false with `error` set on any failure; by then `limited` may already hold an unscaled
// copy of the commands and `stats` may be partly filled.
bool SafetyRuntime::prepare_mit_torque_limited_commands(
    const std::vector<TessimorMitCommand>& commands, std::vector<TessimorMitCommand>& limited,
    TessimorMitTorqueLimitStats& stats, std::string& error, float limit_scale,
    bool accept_disabled) const {
  // Capacity of the local state and config arrays below, so larger batches are rejected before any
  // indexing.
  constexpr std::size_t kMaxJoints = 14;
  stats = TessimorMitTorqueLimitStats{};
  stats.struct_size = sizeof(TessimorMitTorqueLimitStats);
  // A scale of 1 marks a joint left unscaled; only limited joints overwrite it.
  for (float& scale : stats.scale) scale = 1.0F;
  if (commands.size() > kMaxJoints) {
    error = "MIT torque limiter received too many arm joints";
    return false;
  }
  limited = commands;
  stats.joint_count = static_cast<std::uint32_t>(commands.size());
  // With no joint configurations at all, the commands pass through unchanged and the torque
  // figures keep their reset values.
  if (joint_configs_.empty()) return true;

  std::array<TessimorMotorState, kMaxJoints> states{};
  std::array<const JointControlConfig*, kMaxJoints> joints{};
  // The first pass validates every joint before any scaling, so one bad joint rejects the whole
  // batch.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* motor = commands[i].motor;
    auto found = joint_configs_.find(motor);
    if (found == joint_configs_.end()) {
      error = role_of(motor) + ": MIT torque limit configuration is unavailable";
      return false;
    }
    joints[i] = &found->second;
    TessimorMotorState& state = states[i];
    if (backend_->get_state(motor, &state) != 0 || state.valid == 0 || !finite(state.position) ||
        !finite(state.velocity)) {
      error = role_of(motor) + ": MIT torque limit requires finite position/velocity feedback";
      return false;
    }
    // While enable confirms its motors, a motor whose enable is still under way gets the hold as
    // well; the confirmation, not this period, decides whether it ever reports enabled.
    if (state.status != 1 && !(accept_disabled && state.status == 0)) {
      error = role_of(motor) + ": MIT torque limit requires enabled feedback; actual_status=" +
              std::to_string(state.status);
      return false;
    }
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const TessimorMitCommand& command = commands[i];
    // Computed in double so that large gains times errors are caught by the finiteness check
    // rather than overflowing early, e.g. kp=50, error 0.2, kd=2, velocity error -0.5, feedforward
    // 1 gives 10 - 1 + 1 = 10.
    const double predicted =
        (static_cast<double>(command.position) - static_cast<double>(states[i].position)) *
            static_cast<double>(command.kp) +
        (static_cast<double>(command.velocity) - static_cast<double>(states[i].velocity)) *
            static_cast<double>(command.kd) +
        static_cast<double>(command.feedforward_torque);
    if (!std::isfinite(predicted)) {
      error = role_of(command.motor) + ": MIT resultant torque is not finite";
      return false;
    }
    const auto requested = static_cast<float>(predicted);
    // A finite double can still overflow when narrowed to float.
    if (!finite(requested)) {
      error = role_of(command.motor) + ": MIT resultant torque exceeds the native command range";
      return false;
    }
    const float limit = limit_scale * joints[i]->torque_limit;
    stats.requested_torque[i] = requested;
    if (std::fabs(requested) > limit) {
      // The torque is linear in kp, kd and feedforward, so one factor scales it exactly: requested
      // 30 with limit 10 gives factor 1/3 and applied torque 10.
      const float factor = limit / std::fabs(requested);
      limited[i].kp *= factor;
      limited[i].kd *= factor;
      limited[i].feedforward_torque *= factor;
      stats.limited_joint_mask |= std::uint64_t{1} << i;
      stats.scale[i] = factor;
      stats.applied_torque[i] = requested * factor;
    } else {
      stats.applied_torque[i] = requested;
    }
  }
  return true;
}

TessimorMitTorqueLimitStats SafetyRuntime::mit_torque_limit_stats() const {
  std::lock_guard lock(state_mutex_);
  return mit_torque_limit_stats_;
}

}  // namespace tessimor
