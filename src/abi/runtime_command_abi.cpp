// Joint commands and speed settings of the runtime family. Joint values arrive in logical units in
// product joint order, are checked against the product's joint records, converted to motor units
// and handed to the safety runtime, which owns the control cycle, the limits and the watchdog.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "abi/abi_call.h"
#include "abi/runtime_abi.h"
#include "abi/runtime_command.h"
#include "product/vesko_runtime.h"
#include "runtime/number_text.h"
#include "runtime/runtime.h"

namespace abi = tessimor::abi;
using tessimor::kVeskoArmJoints;

namespace tessimor::abi {
namespace {

// Product commands always cover both arms in product joint order. Partial commands are refused.
void require_product_joint_count(unsigned count) {
  if (count != kVeskoArmJoints) {
    throw std::invalid_argument("vesko_v1_0 command must contain exactly 14 joints");
  }
}

/// Refuses a position outside the joint's product limits (inclusive).
void validate_product_position(VeskoRuntimeResources::Joint const& joint, unsigned index,
                               float position) {
  // Limits are inclusive. For example, with an upper limit of 1.5, 1.5 is accepted and 1.500001 is
  // refused.
  if (position < joint.lower_limit || position > joint.upper_limit) {
    throw std::invalid_argument(vesko_joint_role(index) + " position=" + six_decimals(position) +
                                " rad exceeds product limits, allowed=[" +
                                six_decimals(joint.lower_limit) + ", " +
                                six_decimals(joint.upper_limit) + "] rad");
  }
}

/// Runs a joint command or gripper call of the product family: success records operation 8 with
/// 0; a failure records it with the returned code and `prefix` + message, which is also the text.
template <typename Body>
int command_call(TessimorRuntime* runtime, std::string const& prefix, Body&& body) {
  return product_call(
      [&] {
        // The body runs first; success is recorded only if it returns without throwing.
        body();
        record_operation(runtime, TESSIMOR_OPERATION_COMMAND, 0, "");
      },
      [&](int code, std::string const& message) noexcept {
        // The prefix names which command failed. For example, a fast MIT failure is recorded as
        // "fast MIT joint command: " plus the message.
        record_product_command_error(runtime, code, prefix + message);
      });
}

/// Runs a speed setter: only a failure is recorded (operation 8).
template <typename Body>
int setting_call(TessimorRuntime* runtime, Body&& body) {
  // Success leaves the recorded operation unchanged. Only errors reach the record.
  return product_call(std::forward<Body>(body), [&](int code, std::string const& message) noexcept {
    record_product_command_error(runtime, code, message);
  });
}

/// Validates an ordinary joint position and installs it in the handle's mode: an MIT move whose
/// reference steps at 5 × speed / 100 rad/s, or a per-joint PV move within the handle's speed
/// settings, after which `speed` becomes the handle's speed percent.
void install_product_joint_positions(TessimorRuntime* runtime, float const* positions,
                                     unsigned count, float speed) {
  VeskoRuntimeResources& resources = checked_vesko(runtime);
  require_product_joint_count(count);
  require_finite(positions, kVeskoArmJoints, "positions");
  // The mode decides both the allowed speed range and which command is installed.
  bool const pv = runtime->control_mode.load() == TESSIMOR_CONTROL_MODE_PV;
  // PV needs at least 1 percent. MIT accepts 0, which gives a reference velocity of 0.
  float const minimum_speed = pv ? 1.0F : 0.0F;
  if (!SafetyRuntime::finite(speed) || speed < minimum_speed || speed > 100.0F) {
    throw std::invalid_argument(pv ? "ordinary PV speed must be finite and within 1..100"
                                   : "fast MIT speed must be finite and within 0..100");
  }
  float reference_velocity = 0.0F;
  ProductPvLimits limits;
  // In PV mode the settings stay locked until the new speed percent is stored, so a setter
  // cannot slip between the limits used here and the stored percent.
  std::unique_lock settings(runtime->settings_mutex, std::defer_lock);
  if (pv) {
    settings.lock();
    limits = effective_product_pv_limits(speed, runtime->max_speed, runtime->max_acceleration);
  } else {
    // For example, speed 100 gives 5 rad/s and speed 40 gives 2 rad/s.
    reference_velocity = 5.0F * speed / 100.0F;
  }
  std::array<TessimorJointPvTarget, kVeskoArmJoints> targets{};
  for (unsigned i = 0; i < kVeskoArmJoints; ++i) {
    auto const& joint = resources.joints[i];
    validate_product_position(joint, i, positions[i]);
    // Only MIT can trip this check, since reference_velocity stays 0 in PV mode.
    if (reference_velocity > joint.velocity_limit) {
      throw std::invalid_argument("reference velocity exceeds product joint limit");
    }
    // Converts each position to the motor's direction. Every joint is validated before any command
    // is sent, so a bad joint sends nothing.
    targets[i] = {sizeof(TessimorJointPvTarget), joint.motor, positions[i] * joint.direction};
  }
  if (pv) {
    runtime->runtime->set_joint_pv_profile(targets.data(), kVeskoArmJoints, limits.velocity,
                                           limits.acceleration);
    // Stored while the settings lock is still held, so the stored percent matches the limits just
    // installed.
    runtime->speed_percent = speed;
    return;
  }
  std::array<TessimorJointMitTarget, kVeskoArmJoints> mit_targets{};
  for (unsigned i = 0; i < kVeskoArmJoints; ++i) {
    // The MIT targets reuse the motor and the converted position from the PV targets built above.
    mit_targets[i] = {sizeof(TessimorJointMitTarget), targets[i].motor, targets[i].position};
  }
  runtime->runtime->set_joint_mit(mit_targets.data(), kVeskoArmJoints, reference_velocity);
}

/// Applies new speed settings to a running ordinary PV move and stores them, all under the
/// settings mutex; `change` edits a copy of the three settings.
template <typename Change>
void change_speed_settings(TessimorRuntime* runtime, char const* mode_text, Change&& change) {
  // Called only for its check of the handle. The result is not used.
  checked_vesko(runtime);
  require_pv_mode(*runtime, mode_text);
  std::lock_guard settings(runtime->settings_mutex);
  // Works on copies, so the stored settings change only after the runtime accepts the new limits.
  // If that update throws, all three fields keep their old values.
  float percent = runtime->speed_percent;
  float max_speed = runtime->max_speed;
  float max_acceleration = runtime->max_acceleration;
  change(percent, max_speed, max_acceleration);
  // For example, percent 50 with both maxima at 0 halves the table speed and quarters the table
  // acceleration.
  ProductPvLimits const limits = effective_product_pv_limits(percent, max_speed, max_acceleration);
  runtime->runtime->update_joint_pv_profile_limits(limits.velocity, limits.acceleration);
  runtime->speed_percent = percent;
  runtime->max_speed = max_speed;
  runtime->max_acceleration = max_acceleration;
}

}  // namespace

float require_optional_pv_limit(float value, float maximum, std::string const& name) {
  // Range check first. For example, a negative value, NaN, or anything above `maximum` is refused.
  if (!SafetyRuntime::finite(value) || value < 0.0F || value > maximum) {
    throw std::invalid_argument(name + " must be 0 to use product defaults or within " +
                                six_decimals(0.01F) + ".." + six_decimals(maximum));
  }
  // Zero means "use the product's table" and bypasses the grid check.
  if (value == 0.0F) return 0.0F;
  // For example, 0.25 rounds to 0.25 and is accepted, while 0.123 rounds to 0.12, is 0.003 away,
  // and is refused.
  float const rounded = std::round(value / 0.01F) * 0.01F;
  if (std::fabs(value - rounded) > 1e-5F) {
    throw std::invalid_argument(name + " must use 0.01 physical-unit resolution");
  }
  // Returning the rounded value stores the grid value rather than the caller's float noise.
  return rounded;
}

ProductPvLimits effective_product_pv_limits(float percent, float max_speed,
                                            float max_acceleration) {
  ProductPvLimits limits;
  limits.velocity.resize(kVeskoArmJoints);
  limits.acceleration.resize(kVeskoArmJoints);
  // fraction is used squared for acceleration. Velocity uses percent / 100 directly.
  float const fraction = percent / 100.0F;
  for (std::size_t i = 0; i < kVeskoArmJoints; ++i) {
    // j is the joint's position within its arm, so both arms read the same table entries.
    std::size_t const j = i % kVeskoJointsPerArm;
    // A nonzero override applies the same value to every joint.
    float const velocity = max_speed > 0.0F ? max_speed : kVeskoOrdinaryPvJointMaximumVelocities[j];
    float const acceleration =
        max_acceleration > 0.0F ? max_acceleration : kVeskoOrdinaryPvJointMaximumAccelerations[j];
    // For example, at 50 percent a maximum of 2.0 rad/s gives 1.0 rad/s, and an acceleration of
    // 4.0 gives 4.0 × 0.25 = 1.0 rad/s².
    limits.velocity[i] = velocity * percent / 100.0F;
    limits.acceleration[i] = acceleration * fraction * fraction;
  }
  return limits;
}

}  // namespace tessimor::abi

extern "C" {

int tessimor_runtime_set_joint_mit(TessimorRuntime* runtime, const float* positions,
                                   const float* velocities, const float* kp, const float* kd,
                                   const float* feedforward_torques, uint32_t count) {
  return abi::command_call(runtime, "standard MIT joint command: ", [&] {
    tessimor::VeskoRuntimeResources& resources = abi::checked_vesko(runtime);
    abi::require_product_joint_count(count);
    abi::require_finite(positions, kVeskoArmJoints, "positions");
    abi::require_finite(velocities, kVeskoArmJoints, "velocities");
    abi::require_finite(kp, kVeskoArmJoints, "kp");
    abi::require_finite(kd, kVeskoArmJoints, "kd");
    abi::require_finite(feedforward_torques, kVeskoArmJoints, "feedforward_torques");
    // The mode is checked after the value checks, so malformed values are reported first.
    if (runtime->control_mode.load() != TESSIMOR_CONTROL_MODE_MIT) {
      throw std::runtime_error("standard MIT joint command requires product MIT mode");
    }
    std::array<TessimorMitCommand, kVeskoArmJoints> commands{};
    for (unsigned i = 0; i < kVeskoArmJoints; ++i) {
      auto const& joint = resources.joints[i];
      abi::validate_product_position(joint, i, positions[i]);
      // Velocity and torque limits apply to the magnitude, in either direction.
      if (std::fabs(velocities[i]) > joint.velocity_limit) {
        throw std::invalid_argument("velocity exceeds product joint limit");
      }
      if (std::fabs(feedforward_torques[i]) > joint.logical_torque_limit) {
        throw std::invalid_argument("torque exceeds product joint limit");
      }
      // Gain ranges are inclusive: kp 0 to 500, kd 0 to 5.
      if (kp[i] < 0.0F || kp[i] > 500.0F || kd[i] < 0.0F || kd[i] > 5.0F) {
        throw std::invalid_argument("MIT gain exceeds protocol limits");
      }
      // Converts to motor units: the direction for sign, plus the native-per-logical scale for
      // velocity and torque.
      commands[i] = {joint.motor,
                     positions[i] * joint.direction,
                     velocities[i] * joint.direction * joint.native_per_logical_velocity,
                     kp[i],
                     kd[i],
                     feedforward_torques[i] * joint.direction * joint.native_per_logical_torque};
    }
    // Submitted only after every joint passes, so one bad joint sends nothing.
    runtime->runtime->submit_mit(commands.data(), kVeskoArmJoints);
  });
}

int tessimor_runtime_set_joint_mit_fast_with_speed(TessimorRuntime* runtime, const float* positions,
                                                   uint32_t count, float speed) {
  return abi::command_call(runtime, "fast MIT joint command: ", [&] {
    // The handle is checked before its mode is read.
    abi::checked_vesko(runtime);
    if (runtime->control_mode.load() != TESSIMOR_CONTROL_MODE_MIT) {
      throw std::runtime_error("fast MIT joint command requires product MIT mode");
    }
    abi::install_product_joint_positions(runtime, positions, count, speed);
  });
}

int tessimor_runtime_set_joint_mit_fast(TessimorRuntime* runtime, const float* positions,
                                        uint32_t count) {
  // Full speed, which gives a 5 rad/s reference velocity in MIT mode.
  return tessimor_runtime_set_joint_mit_fast_with_speed(runtime, positions, count, 100.0F);
}

int tessimor_runtime_set_joint_pv(TessimorRuntime* runtime, const float* positions, uint32_t count,
                                  float speed) {
  return abi::command_call(runtime, "PV joint command: ", [&] {
    // The speed is checked before the handle, so an out-of-range speed is refused even for an
    // unusable handle.
    if (!tessimor::SafetyRuntime::finite(speed) || speed < 1.0F || speed > 100.0F) {
      throw std::invalid_argument("PV command speed must be finite and within 1..100");
    }
    abi::checked_vesko(runtime);
    abi::require_pv_mode(*runtime, "PV joint command requires product PV mode");
    abi::install_product_joint_positions(runtime, positions, count, speed);
  });
}

int tessimor_runtime_set_speed_percent(TessimorRuntime* runtime, float speed_percent) {
  return abi::setting_call(runtime, [&] {
    // Runs before any mode or handle check.
    if (!tessimor::SafetyRuntime::finite(speed_percent) || speed_percent < 1.0F ||
        speed_percent > 100.0F) {
      throw std::invalid_argument("speed_percent must be finite and within 1..100");
    }
    // Only the percent changes. Both maxima keep their stored values.
    abi::change_speed_settings(runtime, abi::kSpeedPercentModeText,
                               [&](float& percent, float&, float&) { percent = speed_percent; });
  });
}

int tessimor_runtime_set_max_speed(TessimorRuntime* runtime, float max_speed_rad_s) {
  return abi::setting_call(runtime, [&] {
    // Accepts 0 or a 0.01 grid value up to kVeskoPi rad/s.
    float const value = abi::require_optional_pv_limit(max_speed_rad_s, tessimor::kVeskoPi,
                                                       "ordinary PV maximum speed in rad/s");
    abi::change_speed_settings(runtime, abi::kMaxSpeedModeText,
                               [&](float&, float& max_speed, float&) { max_speed = value; });
  });
}

int tessimor_runtime_set_max_acceleration(TessimorRuntime* runtime, float max_acceleration_rad_s2) {
  return abi::setting_call(runtime, [&] {
    // Accepts 0 or a 0.01 grid value up to kVeskoFiveHalvesPi rad/s².
    float const value =
        abi::require_optional_pv_limit(max_acceleration_rad_s2, tessimor::kVeskoFiveHalvesPi,
                                       "ordinary PV maximum acceleration in rad/s^2");
    abi::change_speed_settings(
        runtime, abi::kMaxAccelerationModeText,
        [&](float&, float&, float& max_acceleration) { max_acceleration = value; });
  });
}

int tessimor_runtime_set_grippers(TessimorRuntime* runtime, float left_opening, float right_opening,
                                  int32_t strength, int32_t mode) {
  return abi::command_call(runtime, "", [&] {
    if (!tessimor::SafetyRuntime::finite(left_opening) ||
        !tessimor::SafetyRuntime::finite(right_opening)) {
      throw std::invalid_argument("gripper opening contains NaN or Inf");
    }
    // The cast to unsigned also refuses negative values: -1 becomes 4294967295.
    if (static_cast<std::uint32_t>(strength) > 10) {
      throw std::invalid_argument("gripper strength must be in the range 0..10");
    }
    // The same cast makes any negative mode out of range.
    if (static_cast<std::uint32_t>(mode) > TESSIMOR_GRIPPER_MODE_DIRECT) {
      throw std::invalid_argument("gripper mode must be PROTECTED or DIRECT");
    }
    tessimor::VeskoRuntimeResources const& resources = abi::checked_vesko(runtime);
    // Without grippers, the call succeeds and is still recorded as a command.
    if (!resources.with_grippers) return;
    std::array<float, 2> const openings = {left_opening, right_opening};
    std::array<TessimorGripperCommand, 2> commands{};
    for (std::size_t side = 0; side < commands.size(); ++side) {
      commands[side] = {sizeof(TessimorGripperCommand), resources.grippers[side],
                        std::clamp(openings[side], 0.0F, 1000.0F), 1000.0F, strength};
    }
    runtime->runtime->set_gripper_commands(commands.data(), commands.size(), mode);
  });
}

int tessimor_runtime_start_gravity_compensation(TessimorRuntime* runtime,
                                                const TessimorGravityCompensationConfig* config) {
  // status_call is used without a recorder, so neither success nor failure is recorded as an
  // operation here.
  return abi::status_call(
      [&] { abi::checked_runtime(runtime).start_gravity_compensation(config); });
}

int tessimor_runtime_stop_gravity_compensation(TessimorRuntime* runtime) {
  // Like the start call, no operation is recorded.
  return abi::status_call([&] { abi::checked_runtime(runtime).stop_gravity_compensation(); });
}

int tessimor_runtime_start_bimanual_follow(TessimorRuntime* runtime, int32_t leader_side) {
  return abi::product_call(
      [&] {
        // The leader side is passed as unsigned without a range check at this level.
        abi::checked_runtime(runtime).start_bimanual_follow(static_cast<unsigned>(leader_side));
        abi::record_operation(runtime, TESSIMOR_OPERATION_START_BIMANUAL_FOLLOW, 0, "");
      },
      abi::record_failure_as(runtime, TESSIMOR_OPERATION_START_BIMANUAL_FOLLOW));
}

int tessimor_runtime_stop_bimanual_follow(TessimorRuntime* runtime) {
  return abi::product_call(
      [&] {
        // Success is recorded only after the runtime stops following.
        abi::checked_runtime(runtime).stop_bimanual_follow();
        abi::record_operation(runtime, TESSIMOR_OPERATION_STOP_BIMANUAL_FOLLOW, 0, "");
      },
      abi::record_failure_as(runtime, TESSIMOR_OPERATION_STOP_BIMANUAL_FOLLOW));
}

}  // extern "C"
