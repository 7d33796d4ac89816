#pragma once

// Bimanual follow over plain values: where the follower goes for a leader command, and the PV ramp
// that carries the follower's reference there. The control cycle reads the motors and the mailbox.

namespace tessimor {

/// Follower target (rad, follower motor sign): the leader's motion since the start, turned into the
/// follower's motor sign by both joints' directions (+1 or -1), added to the follower's start.
float follower_target(float leader_command, float leader_start, float follower_start,
                      float leader_direction, float follower_direction);

/// One follower reference on its PV ramp.
struct FollowRamp {
  float position = 0.0F;  ///< rad
  float velocity = 0.0F;  ///< rad/s, signed
};

/// One period of `dt` s of the follower's PV ramp toward `target` with acceleration `acceleration`
/// and top speed `max_velocity`; a ramp that reaches or is within 1e-7 rad of the target while
/// slow enough to stop within one period lands on it at rest.
FollowRamp follow_pv_ramp_step(FollowRamp ramp, float target, float acceleration,
                               float max_velocity, float dt);

}  // namespace tessimor
