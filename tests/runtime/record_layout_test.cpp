// Sizes and field offsets of the public records the safety runtime exchanges.
#include <gtest/gtest.h>

#include <cstddef>

#include "runtime/runtime_types.h"
#include "tessimor_runtime.h"

namespace tessimor {
namespace {

// Each size is pinned to an exact byte count. Adding, retyping or reordering a field, or a change
// of padding, fails here even when every offset below still matches. EnableReport and
// DisableReport, without the Tessimor prefix, are pinned alongside the public records.
TEST(RecordLayout, SizesOfTheComparedRecords) {
  EXPECT_EQ(sizeof(TessimorMotorIdentity), 24U);
  EXPECT_EQ(sizeof(TessimorJointPvTarget), 24U);
  EXPECT_EQ(sizeof(TessimorJointMitTarget), 24U);
  EXPECT_EQ(sizeof(TessimorMotionStatus), 568U);
  EXPECT_EQ(sizeof(TessimorMitTorqueLimitStats), 200U);
  EXPECT_EQ(sizeof(TessimorGravityCompensationStatus), 88U);
  EXPECT_EQ(sizeof(TessimorBimanualFollowStatus), 608U);
  // 12624 is the motors array, 848..12112, plus a 512-byte message. The arithmetic is traced in
  // StatusAndReportOffsets.
  EXPECT_EQ(sizeof(TessimorConnectReport), 12624U);
  EXPECT_EQ(sizeof(TessimorConnectSideReport), 404U);
  EXPECT_EQ(sizeof(TessimorConnectMotorReport), 352U);
  EXPECT_EQ(sizeof(TessimorMotorFeedbackHealth), 136U);
  EXPECT_EQ(sizeof(TessimorFeedbackReport), 20U);
  EXPECT_EQ(sizeof(TessimorRuntimeConfig), 40U);
  EXPECT_EQ(sizeof(TessimorPosVelCommand), 16U);
  EXPECT_EQ(sizeof(TessimorMitCommand), 32U);
  EXPECT_EQ(sizeof(TessimorJointControlConfig), 48U);
  EXPECT_EQ(sizeof(TessimorJointSafetyLimits), 40U);
  EXPECT_EQ(sizeof(TessimorGripperCommand), 32U);
  EXPECT_EQ(sizeof(TessimorGripperTarget), 16U);
  EXPECT_EQ(sizeof(TessimorGripperProductBinding), 80U);
  EXPECT_EQ(sizeof(TessimorGripperForceProfile), 48U);
  EXPECT_EQ(sizeof(TessimorGravityProductBinding), 76U);
  EXPECT_EQ(sizeof(TessimorGravityCompensationConfig), 8U);
  EXPECT_EQ(sizeof(EnableReport), 2944U);
  EXPECT_EQ(sizeof(DisableReport), 3012U);
}

// Offsets catch a field that keeps its size but moves. For example, velocity leaving byte 12 of
// the 16-byte TessimorPosVelCommand would leave sizeof unchanged.
TEST(RecordLayout, CommandAndConfigurationOffsets) {
  EXPECT_EQ(offsetof(TessimorPosVelCommand, position), 8U);
  EXPECT_EQ(offsetof(TessimorPosVelCommand, velocity), 12U);
  EXPECT_EQ(offsetof(TessimorMitCommand, kp), 16U);
  EXPECT_EQ(offsetof(TessimorMitCommand, feedforward_torque), 24U);
  EXPECT_EQ(offsetof(TessimorJointControlConfig, lower), 8U);
  EXPECT_EQ(offsetof(TessimorJointControlConfig, torque_limit), 20U);
  EXPECT_EQ(offsetof(TessimorJointControlConfig, velocity_scale), 44U);
  EXPECT_EQ(offsetof(TessimorJointSafetyLimits, motor), 8U);
  EXPECT_EQ(offsetof(TessimorJointSafetyLimits, band_parameter), 36U);
  EXPECT_EQ(offsetof(TessimorJointPvTarget, motor), 8U);
  EXPECT_EQ(offsetof(TessimorJointPvTarget, position), 16U);
  EXPECT_EQ(offsetof(TessimorJointMitTarget, position), 16U);
  EXPECT_EQ(offsetof(TessimorMotorIdentity, handle), 8U);
  EXPECT_EQ(offsetof(TessimorMotorIdentity, channel_id), 16U);
  EXPECT_EQ(offsetof(TessimorRuntimeConfig, hold_velocity), 32U);
  EXPECT_EQ(offsetof(TessimorRuntimeConfig, fault_gripper_hold), 36U);
  // role starts two bytes after side, so side and anything placed before role share bytes 8 and 9.
  EXPECT_EQ(offsetof(TessimorMotorDescriptor, side), 8U);
  EXPECT_EQ(offsetof(TessimorMotorDescriptor, role), 10U);
  EXPECT_EQ(offsetof(TessimorMotorDescriptor, safe_hold_kp), 76U);
  EXPECT_EQ(offsetof(TessimorMotorDescriptor, gripper_max_position), 156U);
}

TEST(RecordLayout, GripperAndGravityRecordOffsets) {
  EXPECT_EQ(offsetof(TessimorGripperCommand, motor), 8U);
  EXPECT_EQ(offsetof(TessimorGripperCommand, opening), 16U);
  EXPECT_EQ(offsetof(TessimorGripperCommand, force_level), 24U);
  EXPECT_EQ(offsetof(TessimorGripperTarget, opening), 8U);
  EXPECT_EQ(offsetof(TessimorGripperProductBinding, profile_id), 16U);
  EXPECT_EQ(offsetof(TessimorGripperForceProfile, level), 16U);
  EXPECT_EQ(offsetof(TessimorGripperForceProfile, hold_kd), 40U);
  EXPECT_EQ(offsetof(TessimorGravityProductBinding, model_side), 8U);
  EXPECT_EQ(offsetof(TessimorGravityProductBinding, product_id), 12U);
  EXPECT_EQ(offsetof(TessimorGravityCompensationConfig, transition_ms), 4U);
  EXPECT_EQ(offsetof(TessimorGravityCompensationStatus, feedforward_torque), 28U);
}

// TessimorMotorState and the two feedback stats records have their offsets fixed here but no size
// check in this file.
TEST(RecordLayout, FeedbackRecordOffsets) {
  EXPECT_EQ(offsetof(TessimorMotorState, can_id), 4U);
  EXPECT_EQ(offsetof(TessimorMotorState, arbitration_id), 8U);
  EXPECT_EQ(offsetof(TessimorMotorState, status), 12U);
  EXPECT_EQ(offsetof(TessimorMotorState, position), 16U);
  EXPECT_EQ(offsetof(TessimorMotorState, rotor_temperature), 32U);
  EXPECT_EQ(offsetof(TessimorFeedbackStats, feedback_count), 8U);
  EXPECT_EQ(offsetof(TessimorFeedbackStats, age_ns), 16U);
  EXPECT_EQ(offsetof(TessimorDriverTransportHealth, frames_sent), 8U);
  EXPECT_EQ(offsetof(TessimorDriverTransportHealth, ns_since_send), 40U);
  EXPECT_EQ(offsetof(TessimorDriverTransportHealth, last_error), 56U);
  EXPECT_EQ(offsetof(TessimorMotorFeedbackHealth, issues), 36U);
  EXPECT_EQ(offsetof(TessimorMotorFeedbackHealth, torque), 48U);
  EXPECT_EQ(offsetof(TessimorMotorFeedbackHealth, feedback_age_ns), 56U);
  EXPECT_EQ(offsetof(TessimorMotorFeedbackHealth, role), 72U);
}

TEST(RecordLayout, StatusAndReportOffsets) {
  EXPECT_EQ(offsetof(TessimorMotionStatus, motion_id), 8U);
  EXPECT_EQ(offsetof(TessimorMotionStatus, kind), 16U);
  EXPECT_EQ(offsetof(TessimorMotionStatus, waypoint_count), 28U);
  EXPECT_EQ(offsetof(TessimorMotionStatus, elapsed_s), 32U);
  EXPECT_EQ(offsetof(TessimorMotionStatus, progress), 48U);
  EXPECT_EQ(offsetof(TessimorMotionStatus, message), 52U);
  EXPECT_EQ(offsetof(TessimorMitTorqueLimitStats, limited_cycle_count), 8U);
  EXPECT_EQ(offsetof(TessimorMitTorqueLimitStats, joint_count), 24U);
  EXPECT_EQ(offsetof(TessimorMitTorqueLimitStats, requested_torque), 28U);
  // requested_torque 28..84 and scale 84..140 span 56 bytes each. applied_torque then runs from
  // 140 to the record's end at 200.
  EXPECT_EQ(offsetof(TessimorMitTorqueLimitStats, scale), 84U);
  EXPECT_EQ(offsetof(TessimorMitTorqueLimitStats, applied_torque), 140U);
  EXPECT_EQ(offsetof(TessimorGravityCompensationStatus, control_cycles), 16U);
  EXPECT_EQ(offsetof(TessimorGravityCompensationStatus, feedforward_torque), 28U);
  EXPECT_EQ(offsetof(TessimorBimanualFollowStatus, control_cycles), 24U);
  EXPECT_EQ(offsetof(TessimorBimanualFollowStatus, follower_targets), 60U);
  EXPECT_EQ(offsetof(TessimorBimanualFollowStatus, reserved), 92U);
  // sides spans 32..840, which is 808 bytes, or two 404-byte TessimorConnectSideReport. motors
  // spans 848..12112, which is 11264 bytes, or 32 entries of 352. The message runs 12112..12624,
  // 512 bytes.
  EXPECT_EQ(offsetof(TessimorConnectReport, sides), 32U);
  EXPECT_EQ(offsetof(TessimorConnectReport, motor_entry_count), 840U);
  EXPECT_EQ(offsetof(TessimorConnectReport, motors), 848U);
  EXPECT_EQ(offsetof(TessimorConnectReport, message), 12112U);
  EXPECT_EQ(offsetof(TessimorConnectSideReport, backend_code), 4U);
  EXPECT_EQ(offsetof(TessimorConnectSideReport, error), 148U);
  EXPECT_EQ(offsetof(TessimorConnectMotorReport, feedback_count), 16U);
  EXPECT_EQ(offsetof(TessimorConnectMotorReport, message), 96U);
  // DisableReport's motors start 4 bytes later than EnableReport's, at 196 against 192, following
  // its first field at 32 against 28.
  EXPECT_EQ(offsetof(EnableReport, missing_sides), 28U);
  EXPECT_EQ(offsetof(EnableReport, motors), 192U);
  EXPECT_EQ(offsetof(DisableReport, unconfirmed_sides), 32U);
  EXPECT_EQ(offsetof(DisableReport, motors), 196U);
}

TEST(RecordLayout, HealthRecordOffsets) {
  // Arrays traced from these offsets: sides 40..696 is 656 bytes, or 2 × 328. motors 712..5064 is
  // 4352 bytes, or 32 × 136. grippers 5072..5824 is 752 bytes, or 2 × 376.
  EXPECT_EQ(sizeof(TessimorRuntimeHealth), 13544U);
  EXPECT_EQ(sizeof(TessimorSideHealth), 328U);
  EXPECT_EQ(sizeof(TessimorGripperHealth), 376U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, ns_since_command), 16U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, send_failures), 32U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, sides), 40U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, motor_count), 696U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, feedback_issue_scope), 704U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, motors), 712U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, gripper_count), 5064U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, grippers), 5072U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, faulted_role_count), 5824U);
  // faulted_roles 5828..7876 and unconfirmed_roles 7880..9928 are 2048 bytes each. That equals 32
  // of the 64-byte role fields seen in TessimorMotorFeedbackHealth (72..136).
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, faulted_roles), 5828U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, unconfirmed_role_count), 7876U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, unconfirmed_roles), 7880U);
  // fault_reason 9928..10440 and last_result_message 12500..13012 are 512 bytes each, the same as
  // the report messages. last_result_details 10452..12500 is 2048 bytes.
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, fault_reason), 9928U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, last_operation), 10440U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, last_result_code), 10444U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, last_result_detail_count), 10448U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, last_result_details), 10452U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, last_result_message), 12500U);
  // Twelve bytes lie between degraded at 13012 and speed_factor at 13024.
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, degraded), 13012U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, speed_factor), 13024U);
  EXPECT_EQ(offsetof(TessimorRuntimeHealth, safety_reason), 13028U);
  EXPECT_EQ(offsetof(TessimorSideHealth, oldest_feedback_age_ns), 16U);
  EXPECT_EQ(offsetof(TessimorSideHealth, ns_since_receive), 64U);
  EXPECT_EQ(offsetof(TessimorSideHealth, last_error), 72U);
  EXPECT_EQ(offsetof(TessimorGripperHealth, side), 4U);
  EXPECT_EQ(offsetof(TessimorGripperHealth, state), 8U);
  EXPECT_EQ(offsetof(TessimorGripperHealth, reference_position), 40U);
  EXPECT_EQ(offsetof(TessimorGripperHealth, feedback_age_ns), 48U);
  EXPECT_EQ(offsetof(TessimorGripperHealth, role), 56U);
  EXPECT_EQ(offsetof(TessimorGripperHealth, error), 120U);
}

TEST(RecordLayout, MotorPowerReportOffsets) {
  // This is the struct_size the motor power test expects in every report. The message spans
  // 10568..11080, 512 bytes.
  EXPECT_EQ(sizeof(TessimorMotorPowerReport), 11080U);
  // 329 is odd: role starts at 9, right after confirmed at 8, and the message runs from 73 for 256
  // bytes to 329. So the entry has no trailing padding, and entries pack end to end.
  EXPECT_EQ(sizeof(TessimorMotorPowerEntry), 329U);
  EXPECT_EQ(offsetof(TessimorMotorPowerReport, changed_count), 24U);
  EXPECT_EQ(offsetof(TessimorMotorPowerReport, failed_count), 32U);
  // motors 40..10568 is 10528 bytes, which is 32 × 329, as many entries as the 32-role limit of a
  // power batch.
  EXPECT_EQ(offsetof(TessimorMotorPowerReport, motors), 40U);
  EXPECT_EQ(offsetof(TessimorMotorPowerReport, message), 10568U);
  EXPECT_EQ(offsetof(TessimorMotorPowerEntry, confirmed), 8U);
  EXPECT_EQ(offsetof(TessimorMotorPowerEntry, role), 9U);
  EXPECT_EQ(offsetof(TessimorMotorPowerEntry, message), 73U);
}

}  // namespace
}  // namespace tessimor
