#pragma once

// Where one arm motor stands, stated over plain values: its last decoded feedback carried forward
// through the commands sent after it, each under the law by which a drive follows it. A protective
// hold holds the motor there, so that an arm whose replies are lost is held where its commands have
// taken it, neither where it was last seen nor at a target it was only sent toward.

#include <array>
#include <cstdint>
#include <optional>

namespace tessimor {

/// rad/s of the motor's position: the fastest an ordinary MIT reference steps (200 deg/s), and so
/// the least speed a stiff MIT motor is taken to reach, whatever its gains demand.
inline constexpr float kMitReferenceVelocityCap = 3.4906585F;

/// Dead reckoning of one arm motor, in the motor's own sign and position units (rad; rates rad/s of
/// that position). Times are seconds on one monotonic clock; every call takes the time its event
/// happened. Not thread-safe: the owner guards it.
///
/// A drive's fed-back velocity and an MIT command's velocity are in the drive's native velocity
/// units; `velocity_scale` (finite and > 0: rad/s of the position per native unit, the joint
/// configuration's, 1 without one) turns them into the rate of the position. A PV command's
/// velocity limit is a rate of the position already.
class MotorPositionEstimate {
 public:
  /// Feedback number `count` of the motor, decoded at `at_s`. The estimate starts again from it
  /// when it is not the feedback it follows already (the count tells, since an age read later
  /// shifts the time a little); the command in force is then taken to have acted since it (for a
  /// reply older than the last command, the last command stands in for the one before, a period's
  /// step at most). `velocity` is native (see the class); non-finite feedback changes nothing.
  void observe_feedback(std::uint64_t count, double at_s, float position, float velocity,
                        float velocity_scale);
  /// A PV command sent at `at_s`: the drive moves toward `position` at no more than
  /// |`velocity_limit`| and stands still with 0.
  void send_pv(double at_s, float position, float velocity_limit);
  /// An MIT command sent at `at_s`, its `velocity` native (see the class). With stiffness the motor
  /// is taken to follow its spring and damper as a massless joint would, kp (reference − position)
  /// + kd (velocity − its velocity) = 0 over rates of the position: a lag closes within about
  /// kd / kp seconds, and a velocity below the one the reference moves at leaves one. It moves no
  /// faster than `kMitReferenceVelocityCap`, its fed-back speed, the command's velocity (each a
  /// rate of the position) or the speed its reference has stepped at, whichever is largest. The
  /// feedforward torque is taken to balance the loads the estimate does not know. Without
  /// stiffness (`kp` 0) the position pulls the motor nowhere, and the estimate stands still.
  void send_mit(double at_s, float position, float velocity, float kp, float kd,
                float velocity_scale);
  /// A hold prepared at `at_s` keeps the motor at `position` from then on.
  void hold_at(double at_s, float position);
  /// Where the motor stands at `at_s` (rad); none before any feedback.
  std::optional<float> position_at(double at_s) const;

 private:
  enum class Law { kStill, kPv, kMit };

  /// The position carried on from the last event to `at_s` under the command in force.
  float advanced(double at_s) const;
  void advance_to(double at_s);

  bool heard_ = false;
  std::uint64_t feedback_count_ = 0;  ///< number of the feedback followed
  float feedback_speed_ = 0.0F;       ///< rad/s, its |velocity| × velocity scale
  double time_s_ = 0.0;               ///< `position_` holds here
  float position_ = 0.0F;             ///< rad
  Law law_ = Law::kStill;
  float target_ = 0.0F;           ///< rad: PV target or MIT reference
  float velocity_ = 0.0F;         ///< rad/s: PV velocity limit (>= 0) or MIT velocity
  float time_constant_s_ = 0.0F;  ///< MIT: kd / kp
  double command_s_ = 0.0;        ///< MIT: when the command in force went out
  /// MIT: rad/s of the reference's last steps, newest first.
  std::array<float, 3> step_speeds_{};
};

}  // namespace tessimor
