#include "runtime/protective_hold_position.h"

#include <cmath>

namespace tessimor {

std::optional<float> protective_hold_position(const HoldEvidence& evidence) {
  if (!evidence.feedback_position) return evidence.command_position;
  if (evidence.feedback_fresh || !evidence.command_position || !evidence.feedback_age_s ||
      !evidence.speed_bound) {
    return evidence.feedback_position;
  }
  // A command sent before the feedback was already seen acting on the motor; one sent after it is
  // the better estimate only while the motor can have got there in between.
  const double driven_s = *evidence.feedback_age_s - evidence.command_age_s;
  if (!(driven_s > 0.0)) return evidence.feedback_position;
  const double reach = std::fabs(*evidence.speed_bound) * driven_s + kHoldReachMargin;
  const double distance = std::fabs(*evidence.command_position - *evidence.feedback_position);
  return distance <= reach ? evidence.command_position : evidence.feedback_position;
}

}  // namespace tessimor
