#include "runtime/gravity_compensation.h"

#include <algorithm>

namespace tessimor {

GravityBlend gravity_blend(std::uint32_t phase, float start_blend, std::chrono::nanoseconds elapsed,
                           std::int64_t transition_ms) {
  GravityBlend blend;
  if (phase == kGravitySteady) return blend;
  if (transition_ms > 0) {
    const float seconds = static_cast<float>(static_cast<double>(elapsed.count()) / 1e9);
    const float transition_s = static_cast<float>(transition_ms) / 1000.0F;
    blend.progress = std::clamp(seconds / transition_s, 0.0F, 1.0F);
  }
  if (phase == kGravityLeaving) {
    blend.gravity = (1.0F - blend.progress) * start_blend;
    blend.hold = 1.0F - blend.gravity;
  } else {
    // The hold is taken where the arm stands, so its spring carries none of the arm's weight when
    // it starts: the gravity torque must carry it in full from the first cycle, or the arm drops
    // by its weight over the hold's stiffness while the stiffness fades.
    blend.gravity = 1.0F;
    blend.hold = 1.0F - (start_blend + (1.0F - start_blend) * blend.progress);
  }
  return blend;
}

float gravity_leaving_start(std::uint32_t phase, const GravityBlend& blend) {
  return phase == kGravityEntering ? blend.gravity : 1.0F;
}

TessimorMitCommand gravity_joint_command(void* motor, float position, float snapshot_position,
                                         double model_torque, float direction, float torque_scale,
                                         float direct_kp, float direct_kd,
                                         const GravityBlend& blend) {
  const float torque = direction * torque_scale * static_cast<float>(model_torque) * blend.gravity;
  const bool holding = blend.hold > 0.0F;
  return TessimorMitCommand{motor,
                            holding ? snapshot_position : position,
                            0.0F,
                            direct_kp * blend.hold,
                            direct_kd * blend.hold,
                            torque};
}

}  // namespace tessimor
