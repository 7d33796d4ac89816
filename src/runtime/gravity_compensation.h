#pragma once

// Gravity compensation over plain values: the blend of a stiff hold and the gravity torque while
// entering and leaving, and the MIT command of one joint. The runtime's members read the motors,
// call the robot model and take the locks.

#include <array>
#include <chrono>
#include <cstdint>

#include "tessimor_runtime.h"

namespace tessimor {

/// Gravity phases.
enum GravityPhase : std::uint32_t {
  kGravityOff = 0,
  kGravityEntering = 1,
  kGravitySteady = 2,
  kGravityLeaving = 3,
};

/// Motor torque per N*m of model torque, joints 1 ... 7 of a Vesko arm.
inline constexpr std::array<float, 7> kVeskoGravityTorqueScales = {
    1.35F, 1.35F, 28.0F / 27.0F, 28.0F / 27.0F, 10.0F / 7.0F, 10.0F / 7.0F, 10.0F / 7.0F};

/// Weights of one gravity cycle: `progress` is the transition fraction e (0 ... 1), the gravity
/// torque is scaled by `gravity` and the hold gains by `hold`. Entering applies the whole gravity
/// torque while the hold fades out (`hold` = 1 - e from a start blend of 0); leaving fades the
/// torque out while the hold fades in (`hold` = 1 - `gravity`).
struct GravityBlend {
  float progress = 1.0F;
  float gravity = 1.0F;
  float hold = 0.0F;
};

/// The blend of `phase` (entering, steady or leaving) `elapsed` after the phase began, for a
/// transition of `transition_ms` (<= 0: already complete) starting from gravity weight
/// `start_blend`.
GravityBlend gravity_blend(std::uint32_t phase, float start_blend, std::chrono::nanoseconds elapsed,
                           std::int64_t transition_ms);

/// The gravity weight a leaving ramp starts from when stopping at this blend: the weight in force,
/// which is 1 in every phase but leaving.
float gravity_leaving_start(std::uint32_t phase, const GravityBlend& blend);

/// MIT command of one joint: the hold at `snapshot_position` with the direct gains weighted by the
/// hold weight while that weight is positive, else at `position` without stiffness; feedforward
/// `direction` x `torque_scale` x `model_torque` (N*m) x the gravity weight.
TessimorMitCommand gravity_joint_command(void* motor, float position, float snapshot_position,
                                         double model_torque, float direction, float torque_scale,
                                         float direct_kp, float direct_kd,
                                         const GravityBlend& blend);

}  // namespace tessimor
