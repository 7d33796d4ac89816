#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"

// Grippers are commanded by the gripper configuration and control cycle, which are not part of
// this build yet. Until then no gripper is ever under gripper control and the gripper hold list
// stays empty; the operations below are the call sites the core already uses, each doing exactly
// nothing that could move a gripper.

namespace tessimor {

const MotorRecord::GripperForceProfile& SafetyRuntime::active_gripper_profile(
    const MotorRecord& gripper) {
  auto found = gripper.force_profiles.find(gripper.force_level);
  if (found == gripper.force_profiles.end()) {
    throw std::runtime_error(std::string(gripper.descriptor.role) +
                             ": active gripper force profile is unavailable");
  }
  return found->second;
}

float SafetyRuntime::gripper_gain_scale(const MotorRecord& gripper) {
  return gripper.gripper_mode != 0 && gripper.force_level != 0 ? 10.0F : 1.0F;
}

float SafetyRuntime::position_to_opening(const MotorRecord& gripper, float position) {
  const float open = gripper.descriptor.gripper_open_position;
  const float closed = gripper.descriptor.gripper_closed_position;
  if (open == closed) return 0.0F;
  return std::clamp((position - closed) * 1000.0F / (open - closed), 0.0F, 1000.0F);
}

/// Placeholder until gripper commands exist: seeds no gripper target and no gripper hold, so the
/// grippers stay as they are (idle or reached) after an enable.
void SafetyRuntime::seed_gripper_targets_from_feedback(bool /*active*/) {}

/// Placeholder until the gripper control cycle exists: adds no gripper command to an MIT batch.
bool SafetyRuntime::prepare_gripper_commands_locked(TimePoint /*now*/,
                                                    std::vector<TessimorMitCommand>& grippers,
                                                    std::string& /*error*/) {
  grippers.clear();
  return true;
}

/// Placeholder until the gripper control cycle exists: there are never gripper commands to commit.
void SafetyRuntime::commit_gripper_commands_sent(
    const std::vector<TessimorMitCommand>& /*grippers*/, TimePoint /*now*/) {}

/// Placeholder until the gripper control cycle exists. The worker never calls it, since no gripper
/// is under gripper control; were it called, it fails rather than pretend a gripper was served.
bool SafetyRuntime::run_gripper_control_once(std::string& error) {
  error = "gripper control cycle is not available";
  return false;
}

/// Placeholder until the gripper control cycle exists: the gripper hold list is always empty, so
/// there is nothing to send and nothing failed.
bool SafetyRuntime::send_gripper_hold_once(std::string& /*error*/) { return true; }

}  // namespace tessimor
