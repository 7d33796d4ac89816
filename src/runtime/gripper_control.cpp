/*
 * Runs the gripper's per-cycle control law on one MotorRecord. evaluate_gripper stores the
 * feedback and works out a capped time step. While protected, it also keeps a position history
 * that covers the stall window. It then dispatches on gripper_state to the ramp, holding or relief
 * helpers and builds an MIT command whose gains depend on that state. The helpers share state
 * through timestamps in the record (contact_since, stall_since, relief_started_at) and through its
 * grasp positions; a default RuntimeTimePoint means "not started". repeat_gripper_command reuses
 * the last command when feedback is missing, and evaluate_gripper_hold rewrites a command in place
 * during a protective hold.
 */
#include "runtime/gripper_control.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// Margin on (target − feedback) × closing sign, so a target that equals the feedback does not
// count as closing.
constexpr float kClosingThreshold = 1e-6F;  // rad
constexpr float kMaxGripperKd = 5.0F;

float elapsed_s(RuntimeTimePoint since, RuntimeTimePoint now) {
  return std::chrono::duration<float>(now - since).count();
}

// Compared as durations, with no float rounding.
bool at_least_ms(RuntimeTimePoint since, RuntimeTimePoint now, std::uint32_t ms) {
  return now - since >= milliseconds_ns(ms);
}

float clamp_reference(const TessimorMotorDescriptor& d, float position) {
  return std::clamp(position, d.gripper_min_position, d.gripper_max_position);
}

// Records the torque against the contact threshold; true when persisting contact asks for a relief
// (contact held for the contact time, and no relief within the re-grasp hold-off).
bool contact_relief_due(MotorRecord& g, float torque, float contact_torque, RuntimeTimePoint now) {
  // A cycle below the threshold clears contact_since, so the contact time starts over at the next
  // contact.
  g.contact_torque_reached = std::fabs(torque) >= contact_torque;
  if (!g.contact_torque_reached) {
    g.contact_since = RuntimeTimePoint{};
    return false;
  }
  if (!is_set(g.contact_since)) g.contact_since = now;
  const TessimorMotorDescriptor& d = g.descriptor;
  // Within the hold-off after a relief, no new relief is taken even while contact persists.
  if (is_set(g.relief_started_at) &&
      !at_least_ms(g.relief_started_at, now, d.gripper_regrasp_holdoff_ms)) {
    return false;
  }
  // With a 50 ms contact time, contact first seen at t = 0 makes a relief due on the first cycle
  // at or after 50 ms.
  return at_least_ms(g.contact_since, now, d.gripper_contact_time_ms);
}

// Backs the grasp off from `base` against the closing direction and returns the relief position.
float take_relief(MotorRecord& g, float base, RuntimeTimePoint now) {
  const TessimorMotorDescriptor& d = g.descriptor;
  // Moves opposite the closing direction; for example, closing sign +1, base 1.0, offset 0.15
  // gives 0.85 before clamping.
  const float relief = clamp_reference(d, base - d.gripper_closing_sign * d.gripper_relief_offset);
  g.grasp_position = relief;
  g.grasp_hold_position = relief;
  g.grasp_position_valid = true;
  g.grasp_hold_valid = true;
  g.relief_started_at = now;
  g.grasp_detected = true;
  g.grasp_holding = true;
  g.gripper_state = kGripperRelief;
  return relief;
}

void evaluate_holding(MotorRecord& g, const MotorRecord::GripperForceProfile& profile, float q,
                      float torque, RuntimeTimePoint now) {
  if (!contact_relief_due(g, torque, profile.contact_torque, now)) return;
  // Relief is measured from the recorded grasp position when there is one, else from the feedback.
  g.reference_position = take_relief(g, g.grasp_position_valid ? g.grasp_position : q, now);
}

void evaluate_relief(MotorRecord& g, const MotorRecord::GripperForceProfile& profile, float q,
                     float torque, RuntimeTimePoint now) {
  // Relief ends once the feedback comes within tolerance of the relief position or the hold-off
  // has passed; contact is then checked again in the same cycle.
  if (std::fabs(q - g.grasp_position) <= g.descriptor.gripper_position_tolerance ||
      at_least_ms(g.relief_started_at, now, g.descriptor.gripper_regrasp_holdoff_ms)) {
    g.gripper_state = kGripperHolding;
    evaluate_holding(g, profile, q, torque, now);
  }
}

bool stall_candidate(const MotorRecord& g, const MotorRecord::GripperForceProfile& profile, float q,
                     float torque) {
  const TessimorMotorDescriptor& d = g.descriptor;
  // Needs the hold torque and at least two samples to measure a span.
  if (std::fabs(torque) < profile.hold_torque || g.position_history.size() < 2) return false;
  // The history must span the whole stall window before a stall can be judged.
  if (g.position_history.back().first - g.position_history.front().first <
      milliseconds_ns(d.gripper_stall_window_ms)) {
    return false;
  }
  // A motor already near its reference is waiting, not stalled.
  if (std::fabs(g.reference_position - q) < d.gripper_position_tolerance) return false;
  float low = g.position_history.front().second;
  float high = low;
  for (std::size_t i = 1; i < g.position_history.size(); ++i) {
    low = std::min(low, g.position_history[i].second);
    high = std::max(high, g.position_history[i].second);
  }
  // Stalled when every sample in the window lies within the stall range, for example 0.01 rad.
  return high - low <= d.gripper_stall_range;
}

void evaluate_moving(MotorRecord& g, const MotorRecord::GripperForceProfile& profile, float q,
                     float torque, RuntimeTimePoint now, float s, float dt, bool guarded) {
  const TessimorMotorDescriptor& d = g.descriptor;
  // s scales the ramp speed too, so a scale of 0.25 ramps at a quarter of the speed.
  const float step = s * g.speed_rad_s * dt;
  const float remaining = g.target_position - g.reference_position;
  // Steps at most the remaining distance; for example, with 0.3 left and a 0.5 step the reference
  // lands exactly on the target.
  g.reference_position += std::copysign(std::min(step, std::fabs(remaining)), remaining);
  // Direction is judged from the feedback, not from the ramped reference.
  const bool closing = (g.target_position - q) * d.gripper_closing_sign > kClosingThreshold;
  if (closing && guarded) {
    g.contact_torque_reached = std::fabs(torque) >= profile.contact_torque;
    if (!stall_candidate(g, profile, q, torque)) {
      g.stall_since = RuntimeTimePoint{};
    } else {
      if (!is_set(g.stall_since)) g.stall_since = now;
      if (at_least_ms(g.stall_since, now, d.gripper_stall_time_ms)) {
        // Squeezes past the stalled feedback in the closing direction, so the hold keeps pressing
        // on the object.
        const float squeeze =
            clamp_reference(d, q + d.gripper_closing_sign * d.gripper_squeeze_offset);
        g.grasp_hold_position = squeeze;
        g.reference_position = squeeze;
        g.grasp_hold_valid = true;
        g.grasp_detected = true;
        g.grasp_holding = true;
        g.gripper_state = kGripperStalled;
        return;
      }
    }
  } else if (closing) {
    g.contact_torque_reached = false;
    g.stall_since = RuntimeTimePoint{};
  } else {
    g.stall_since = RuntimeTimePoint{};
    g.contact_since = RuntimeTimePoint{};
    g.position_history.clear();
    g.contact_torque_reached = guarded && std::fabs(torque) >= profile.contact_torque;
  }
  // Arrival is judged from the feedback, not from the reference.
  if (std::fabs(g.target_position - q) <= d.gripper_position_tolerance) {
    g.gripper_state = kGripperReached;
  }
}

// Hold gains apply only while protected and in a grasp state.
bool uses_hold_gains(const MotorRecord& g) {
  return gripper_protected(g) &&
         (g.gripper_state == kGripperStalled || g.gripper_state == kGripperHolding ||
          g.gripper_state == kGripperRelief);
}

}  // namespace

// Leaves gripper_state and relief_started_at as they are.
void forget_gripper_grasp(MotorRecord& g) {
  g.grasp_detected = false;
  g.grasp_holding = false;
  g.contact_torque_reached = false;
  g.grasp_hold_valid = false;
  g.grasp_position_valid = false;
  g.stall_since = RuntimeTimePoint{};
  g.contact_since = RuntimeTimePoint{};
  g.position_history.clear();
}

float clamp_gripper_opening(float opening) {
  if (opening < 0.0F) return 0.0F;
  if (opening > 1000.0F) return 1000.0F;
  return opening;
}

float gripper_opening_to_position(const TessimorMotorDescriptor& gripper, float opening) {
  // For example, opening 500 with closed 0 and open 2.64 gives 0.5 × 2.64 = 1.32 rad.
  const float fraction = opening < 0.0F ? 0.0F : opening > 1000.0F ? 1.0F : opening / 1000.0F;
  return gripper.gripper_closed_position +
         (gripper.gripper_open_position - gripper.gripper_closed_position) * fraction;
}

float gripper_position_to_opening(const TessimorMotorDescriptor& gripper, float position) {
  const float stroke = gripper.gripper_open_position - gripper.gripper_closed_position;
  // A zero stroke would divide by zero.
  if (stroke == 0.0F) return 0.0F;
  return std::clamp((position - gripper.gripper_closed_position) * 1000.0F / stroke, 0.0F, 1000.0F);
}

float gripper_gain_factor(const MotorRecord& gripper) {
  return gripper.gripper_mode == TESSIMOR_GRIPPER_MODE_DIRECT && gripper.force_level != 0 ? 10.0F
                                                                                          : 1.0F;
}

bool gripper_protected(const MotorRecord& gripper) {
  return gripper.gripper_mode == TESSIMOR_GRIPPER_MODE_PROTECTED && gripper.force_level != 0;
}

TessimorMitCommand evaluate_gripper(MotorRecord& g, const MotorRecord::GripperForceProfile& profile,
                                    float q, float torque, RuntimeTimePoint now, float s) {
  const TessimorMotorDescriptor& d = g.descriptor;
  g.gripper_feedback_position = q;
  g.gripper_feedback_valid = true;
  g.feedback_torque = torque;
  // dt is 0 on the first cycle, so nothing ramps; a 300 ms gap with a 50 ms maximum cycle counts
  // as 0.05 s.
  const float dt = is_set(g.last_gripper_cycle)
                       ? std::min(static_cast<float>(d.gripper_max_cycle_ms) / 1000.0F,
                                  elapsed_s(g.last_gripper_cycle, now))
                       : 0.0F;
  g.last_gripper_cycle = now;

  const bool guarded = gripper_protected(g);
  if (!guarded) {
    forget_gripper_grasp(g);
    // Without protection, the grasp states fall back to moving.
    if (g.gripper_state == kGripperStalled || g.gripper_state == kGripperHolding ||
        g.gripper_state == kGripperRelief) {
      g.gripper_state = kGripperMoving;
    }
  } else {
    g.position_history.push_back({now, q});
    // The oldest sample kept is the last one at or before the start of the stall window.
    const RuntimeTimePoint window_start = now - milliseconds_ns(d.gripper_stall_window_ms);
    // Keeps one sample at or before the window start; for a 200 ms window at t = 1000 ms, a sample
    // at 790 stays only while the next one is after 800.
    while (g.position_history.size() > 1 && g.position_history[1].first <= window_start) {
      g.position_history.pop_front();
    }
  }

  switch (g.gripper_state) {
    case kGripperMoving:
      evaluate_moving(g, profile, q, torque, now, s, dt, guarded);
      break;
    case kGripperReached:
      g.reference_position = g.target_position;
      break;
    case kGripperStalled:
      // A stall becomes a hold on the following cycle.
      g.gripper_state = kGripperHolding;
      evaluate_holding(g, profile, q, torque, now);
      break;
    case kGripperHolding:
      evaluate_holding(g, profile, q, torque, now);
      break;
    case kGripperRelief:
      evaluate_relief(g, profile, q, torque, now);
      break;
    default:  // IDLE and FAULTED keep their reference
      break;
  }

  const bool hold = uses_hold_gains(g);
  // s is folded into the gains as well, so a scale of 0.25 softens both kp and kd; only kd is
  // clamped.
  const float gain = gripper_gain_factor(g) * s;
  const float kp = (hold ? profile.hold_kp : profile.moving_kp) * gain;
  const float kd =
      std::clamp((hold ? profile.hold_kd : profile.moving_kd) * gain, 0.0F, kMaxGripperKd);
  // Zero velocity and zero feedforward torque; the spring on the reference does the work.
  return TessimorMitCommand{d.handle, g.reference_position, 0.0F, kp, kd, 0.0F};
}

TessimorMitCommand repeat_gripper_command(const TessimorMitCommand& last, const MotorRecord& g,
                                          const MotorRecord::GripperForceProfile& profile,
                                          bool degraded) {
  TessimorMitCommand command = last;
  if (degraded) {
    const float quarter = gripper_gain_factor(g) * 0.25F;
    // min keeps a lower gain already in the last command.
    command.kp = std::min(command.kp, std::max(profile.hold_kp, profile.moving_kp) * quarter);
    command.kd = std::min(
        command.kd,
        std::clamp(std::max(profile.hold_kd, profile.moving_kd) * quarter, 0.0F, kMaxGripperKd));
  }
  return command;
}

void evaluate_gripper_hold(MotorRecord& g, const MotorRecord::GripperForceProfile& profile, float q,
                           float torque, RuntimeTimePoint now, TessimorMitCommand& command) {
  if (gripper_protected(g)) {
    if (contact_relief_due(g, torque, profile.contact_torque, now)) {
      command.position = take_relief(g, q, now);
    } else {
      // Once contact drops while in relief, the state returns to holding.
      if (!g.contact_torque_reached && g.gripper_state == kGripperRelief) {
        g.gripper_state = kGripperHolding;
      }
      if (g.grasp_position_valid) {
        command.position = g.grasp_position;
      } else if (g.grasp_hold_valid) {
        command.position = g.grasp_hold_position;
      }
    }
    // Protected hold gains are used unscaled, with no gain factor or s.
    command.kp = profile.hold_kp;
    command.kd = profile.hold_kd;
  } else {
    // Unprotected grippers report no contact and use the moving gains with the mode factor.
    g.contact_torque_reached = false;
    command.kp = profile.moving_kp * gripper_gain_factor(g);
    command.kd = profile.moving_kd * gripper_gain_factor(g);
  }
  command.velocity = 0.0F;
  command.feedforward_torque = 0.0F;
  // The same kd cap as evaluate_gripper, applied after both branches.
  command.kd = std::clamp(command.kd, 0.0F, kMaxGripperKd);
}

}  // namespace tessimor
