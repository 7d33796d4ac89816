#pragma once

// The gripper's control law over plain values: opening conversions, gains and the per-cycle state
// machine (ramp, stall detection, grasp hold and contact relief). The runtime's members read the
// motors and take the locks; these functions only change the gripper record they are given.

#include <cstdint>

#include "runtime/runtime_types.h"
#include "tessimor_runtime.h"

namespace tessimor {

/// Force level 0 of every bound gripper: no gains, torque thresholds never reached.
inline constexpr MotorRecord::GripperForceProfile kNoForceProfile{
    3.4028235e38F, 3.4028235e38F, 0.0F, 0.0F, 0.0F, 0.0F};

/// Opening limited to 0 ... 1000.
float clamp_gripper_opening(float opening);
/// Motor position (rad) of `opening`; openings outside 0 ... 1000 give the closed or open end.
float gripper_opening_to_position(const TessimorMotorDescriptor& gripper, float opening);
/// Opening 0 ... 1000 of a motor position; 0 when the open and closed positions are equal.
float gripper_position_to_opening(const TessimorMotorDescriptor& gripper, float position);
/// 10 in DIRECT mode with a force level other than 0, else 1.
float gripper_gain_factor(const MotorRecord& gripper);
/// PROTECTED mode with a force level other than 0: stall and contact detection and hold gains.
bool gripper_protected(const MotorRecord& gripper);

/// Forgets the gripper's grasp and stall and contact detection (a new target, mode or no
/// protection).
void forget_gripper_grasp(MotorRecord& gripper);

/// One evaluation of a gripper whose feedback is usable and enabled (`position` rad, `torque`
/// N*m) at `now`: runs its state machine, updates its record and returns its MIT command.
/// `degraded_scale` is 0.25 while the runtime is DEGRADED, else 1; `profile` is its active force
/// profile.
TessimorMitCommand evaluate_gripper(MotorRecord& gripper,
                                    const MotorRecord::GripperForceProfile& profile, float position,
                                    float torque, RuntimeTimePoint now, float degraded_scale);

/// The last command of a gripper that gave no usable feedback, repeated; while DEGRADED its gains
/// are capped at a quarter of the larger of the profile's hold and moving gains.
TessimorMitCommand repeat_gripper_command(const TessimorMitCommand& last,
                                          const MotorRecord& gripper,
                                          const MotorRecord::GripperForceProfile& profile,
                                          bool degraded);

/// The protective hold's evaluation of an enabled gripper with fresh feedback: keeps the grasp,
/// relieves persisting contact and rewrites `command` (position and gains) in place.
void evaluate_gripper_hold(MotorRecord& gripper, const MotorRecord::GripperForceProfile& profile,
                           float position, float torque, RuntimeTimePoint now,
                           TessimorMitCommand& command);

}  // namespace tessimor
