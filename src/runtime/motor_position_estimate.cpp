#include "runtime/motor_position_estimate.h"

#include <algorithm>
#include <cmath>

namespace tessimor {
namespace {

// s: the MIT law is integrated in steps no longer than this, much shorter than any kd / kp.
constexpr double kMitStepS = 0.001;
// s: how long the MIT law is followed at most. By then a stiff motor has long settled (at the
// least speed it covers more than a drive's whole range), so a motor left alone for hours costs
// no more to bring up to date than one left for seconds.
constexpr double kMitHorizonS = 10.0;

float step_toward(float from, float to, double max_step) {
  const double step = std::clamp(static_cast<double>(to) - from, -max_step, max_step);
  return static_cast<float>(from + step);
}

}  // namespace

void MotorPositionEstimate::observe_feedback(std::uint64_t count, double at_s, float position,
                                             float velocity, float velocity_scale) {
  const float speed = std::fabs(velocity) * velocity_scale;
  if (!std::isfinite(at_s) || !std::isfinite(position) || !std::isfinite(speed)) return;
  if (heard_ && count == feedback_count_) return;
  heard_ = true;
  feedback_count_ = count;
  feedback_speed_ = speed;
  time_s_ = at_s;
  position_ = position;
}

void MotorPositionEstimate::send_pv(double at_s, float position, float velocity_limit) {
  // A drive ignores a command it cannot read and goes on with the one before.
  if (!std::isfinite(position) || !std::isfinite(velocity_limit)) return;
  advance_to(at_s);
  law_ = Law::kPv;
  target_ = position;
  velocity_ = std::fabs(velocity_limit);
}

void MotorPositionEstimate::send_mit(double at_s, float position, float velocity, float kp,
                                     float kd, float velocity_scale) {
  const float rate = velocity * velocity_scale;
  if (!std::isfinite(position) || !std::isfinite(rate) || !std::isfinite(kp) ||
      !std::isfinite(kd)) {
    return;
  }
  advance_to(at_s);
  if (!(kp > 0.0F)) {
    law_ = Law::kStill;
    return;
  }
  const double since_s = at_s - command_s_;
  if (law_ != Law::kMit) {
    step_speeds_.fill(0.0F);
  } else if (since_s > 0.0) {
    std::rotate(step_speeds_.rbegin(), step_speeds_.rbegin() + 1, step_speeds_.rend());
    step_speeds_[0] = static_cast<float>(std::fabs(position - target_) / since_s);
  }
  law_ = Law::kMit;
  target_ = position;
  velocity_ = rate;
  time_constant_s_ = std::max(0.0F, kd) / kp;
  command_s_ = at_s;
}

void MotorPositionEstimate::hold_at(double at_s, float position) {
  time_s_ = at_s;
  position_ = position;
  law_ = Law::kStill;
}

std::optional<float> MotorPositionEstimate::position_at(double at_s) const {
  if (!heard_) return std::nullopt;
  return advanced(at_s);
}

float MotorPositionEstimate::advanced(double at_s) const {
  float position = position_;
  double remaining_s = at_s - time_s_;
  if (!heard_ || !(remaining_s > 0.0)) return position;
  switch (law_) {
    case Law::kStill:
      break;
    case Law::kPv:
      position = step_toward(position, target_, velocity_ * remaining_s);
      break;
    case Law::kMit: {
      // A reference stepped as fast as this for several periods drives the motor that fast too; a
      // single jump (a far point) is no such evidence.
      const float stepping = *std::min_element(step_speeds_.begin(), step_speeds_.end());
      const double speed =
          std::max({kMitReferenceVelocityCap, feedback_speed_, std::fabs(velocity_), stepping});
      const double tau = time_constant_s_;
      remaining_s = std::min(remaining_s, kMitHorizonS);
      while (remaining_s > 0.0) {
        const double h = std::min(remaining_s, kMitStepS);
        // Implicit in the spring, so that a stiff joint settles instead of overshooting the step.
        const double next = (tau * (position + h * velocity_) + h * target_) / (tau + h);
        position = step_toward(position, static_cast<float>(next), speed * h);
        remaining_s -= h;
      }
      break;
    }
  }
  return position;
}

void MotorPositionEstimate::advance_to(double at_s) {
  if (!(at_s > time_s_)) return;
  position_ = advanced(at_s);
  time_s_ = at_s;
}

}  // namespace tessimor
