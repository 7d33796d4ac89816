/*
 * Computes a bimanual follower's target from the leader's motion, and steps a trapezoidal PV ramp
 * toward it once per period; both work only on their arguments.
 */
#include "runtime/bimanual_follow.h"

#include <algorithm>
#include <cmath>

namespace tessimor {

namespace {

constexpr float kFollowSnapWindow = 1e-7F;  // rad

}  // namespace

float follower_target(float leader_command, float leader_start, float follower_start,
                      float leader_direction, float follower_direction) {
  return (leader_command - leader_start) * (leader_direction * follower_direction) + follower_start;
}

FollowRamp follow_pv_ramp_step(FollowRamp ramp, float target, float a, float max_velocity,
                               float dt) {
  const float delta = target - ramp.position;
  const float reach = 2.0F * a * std::fabs(delta);
  // The fastest speed from which `a` still stops at the target, √(2a·|delta|), is capped and
  // signed toward it: a = 10 and delta = 0.2 give 2 rad/s.
  const float top =
      reach <= 0.0F ? 0.0F : std::copysign(std::min(std::sqrt(reach), max_velocity), delta);
  const float w = ramp.velocity;
  float velocity = w - a * dt > top ? w - a * dt : std::min(w + a * dt, top);
  float position = ramp.position + (w + velocity) / 2.0F * dt;
  const bool arrived = (delta > 0.0F && position >= target) ||
                       (delta < 0.0F && position <= target) ||
                       std::fabs(delta) <= kFollowSnapWindow;
  // The ramp snaps only when its speed could reach zero within one period.
  if (arrived && std::fabs(w) <= a * dt) {
    position = target;
    velocity = 0.0F;
  }
  return FollowRamp{position, velocity};
}

}  // namespace tessimor
