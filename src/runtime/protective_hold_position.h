#pragma once

// Where a protective hold holds one arm motor, stated over plain values: the runtime gathers what
// it knows of the motor, this decides which of it tells best where the motor is now.

#include <optional>

namespace tessimor {

/// What the runtime knows of one arm motor when it prepares a protective hold.
struct HoldEvidence {
  std::optional<float> feedback_position;  ///< rad, the last decoded position; none if not finite
  std::optional<double> feedback_age_s;    ///< age of that feedback, when the backend reports one
  bool feedback_fresh = false;             ///< no older than the maximum feedback age
  std::optional<float> command_position;   ///< rad, the motor's entry in the last sent batch
  double command_age_s = 0.0;              ///< how long ago that batch was sent
  /// rad/s: how fast the motor can have followed its commands (a PV command's own velocity limit,
  /// in MIT the joint's velocity limit); none when nothing bounds it or the command does not drive
  /// the motor toward its position (MIT without stiffness).
  std::optional<float> speed_bound;
};

/// Distance (rad) the last command may lie beyond the motor's reach and still count as where the
/// motor is: a stepped reference leads the motor by a period's step and its tracking lag.
inline constexpr float kHoldReachMargin = 0.01F;

/// The hold position (rad): fresh feedback; for a motor never heard from, its last command; for
/// stale feedback, the last command when it was sent after that feedback and lies within the
/// distance the motor can have travelled between the two (plus `kHoldReachMargin`), since it is
/// then a reference the motor was driven along; otherwise the stale feedback, since the command is
/// a target the motor was only sent toward. None when there is neither feedback nor a command.
std::optional<float> protective_hold_position(const HoldEvidence& evidence);

}  // namespace tessimor
