// Byte layout of the public records: hosts in other languages lay them out by hand.

#include <gtest/gtest.h>

#include <cstddef>

#include "tessimor_runtime.h"

namespace {

// The offset gaps give position 24 bytes, rotation 72 and transform 128; 104 + 128 ends exactly at
// the total of 232, and position starts at 8 rather than right after struct_size.
TEST(RecordLayout, RobotPose) {
  EXPECT_EQ(sizeof(TessimorRobotPose), 232u);
  EXPECT_EQ(offsetof(TessimorRobotPose, struct_size), 0u);
  EXPECT_EQ(offsetof(TessimorRobotPose, position), 8u);
  EXPECT_EQ(offsetof(TessimorRobotPose, rotation), 32u);
  EXPECT_EQ(offsetof(TessimorRobotPose, transform), 104u);
}

// product_id and tool_frame get 64 bytes each, joint_names the 1028 bytes up to 1168, and lower
// and upper limits 128 bytes each, upper_limits ending exactly at 1424.
TEST(RecordLayout, RobotModelInfo) {
  EXPECT_EQ(sizeof(TessimorRobotModelInfo), 1424u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, struct_size), 0u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, joint_count), 4u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, side), 8u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, product_id), 12u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, tool_frame), 76u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, joint_names), 140u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, lower_limits), 1168u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, upper_limits), 1296u);
}

// random_seed spans 40 to 48, so a struct_size of 40 covers every field except it;
// robot_model_abi_test relies on exactly that to get the too-small refusal.
TEST(RecordLayout, IkOptions) {
  EXPECT_EQ(sizeof(TessimorIkOptions), 48u);
  EXPECT_EQ(offsetof(TessimorIkOptions, struct_size), 0u);
  EXPECT_EQ(offsetof(TessimorIkOptions, max_iterations), 4u);
  EXPECT_EQ(offsetof(TessimorIkOptions, max_restarts), 8u);
  EXPECT_EQ(offsetof(TessimorIkOptions, tolerance), 16u);
  EXPECT_EQ(offsetof(TessimorIkOptions, step_gain), 24u);
  EXPECT_EQ(offsetof(TessimorIkOptions, damping), 32u);
  EXPECT_EQ(offsetof(TessimorIkOptions, random_seed), 40u);
}

// Four 4-byte fields fill 0 to 16, residual takes 8 bytes, and q takes the last 128 bytes, from 24
// to 152.
TEST(RecordLayout, IkResult) {
  EXPECT_EQ(sizeof(TessimorIkResult), 152u);
  EXPECT_EQ(offsetof(TessimorIkResult, struct_size), 0u);
  EXPECT_EQ(offsetof(TessimorIkResult, converged), 4u);
  EXPECT_EQ(offsetof(TessimorIkResult, iterations), 8u);
  EXPECT_EQ(offsetof(TessimorIkResult, joint_count), 12u);
  EXPECT_EQ(offsetof(TessimorIkResult, residual), 16u);
  EXPECT_EQ(offsetof(TessimorIkResult, q), 24u);
}

// velocity, torque and the two temperatures begin 28 bytes apart, rotor_temperature ending at 140,
// where three 4-byte masks fill out the 152 bytes.
TEST(RecordLayout, ProductState) {
  EXPECT_EQ(sizeof(TessimorProductArmState), 152u);
  EXPECT_EQ(offsetof(TessimorProductArmState, velocity), 28u);
  EXPECT_EQ(offsetof(TessimorProductArmState, torque), 56u);
  EXPECT_EQ(offsetof(TessimorProductArmState, mos_temperature), 84u);
  EXPECT_EQ(offsetof(TessimorProductArmState, rotor_temperature), 112u);
  EXPECT_EQ(offsetof(TessimorProductArmState, enabled_mask), 140u);
  EXPECT_EQ(offsetof(TessimorProductArmState, no_fault_mask), 144u);
  EXPECT_EQ(offsetof(TessimorProductArmState, temperature_valid_mask), 148u);

  // arms spans 8 to 312, exactly two 152-byte arm records, so the arm layout checked above holds
  // inside this array too.
  EXPECT_EQ(sizeof(TessimorProductState), 400u);
  EXPECT_EQ(offsetof(TessimorProductState, with_grippers), 4u);
  EXPECT_EQ(offsetof(TessimorProductState, arms), 8u);
  EXPECT_EQ(offsetof(TessimorProductState, gripper_present), 312u);
  EXPECT_EQ(offsetof(TessimorProductState, gripper_opening), 320u);
  EXPECT_EQ(offsetof(TessimorProductState, gripper_force_level), 328u);
  EXPECT_EQ(offsetof(TessimorProductState, gripper_enabled), 336u);
  EXPECT_EQ(offsetof(TessimorProductState, gripper_no_fault), 344u);
  // gripper_temperature is the only gripper field given 16 bytes; present, opening, force level,
  // enabled, no-fault and temperature-valid get 8 each.
  EXPECT_EQ(offsetof(TessimorProductState, gripper_temperature), 352u);
  EXPECT_EQ(offsetof(TessimorProductState, gripper_temperature_valid), 368u);
  EXPECT_EQ(offsetof(TessimorProductState, motion_arrived), 376u);
  // The two feedback fields take 8 bytes each, at 384 and 392, ending at the total size of 400.
  EXPECT_EQ(offsetof(TessimorProductState, oldest_feedback_time_ns), 384u);
  EXPECT_EQ(offsetof(TessimorProductState, min_feedback_count), 392u);
}

// x, y and z share the 12 bytes from 8 to 20, the three angles the 12 bytes from 20 to 32, and the
// feedback fields follow at 32 and 40.
TEST(RecordLayout, ProductPose) {
  EXPECT_EQ(sizeof(TessimorProductPose), 48u);
  EXPECT_EQ(offsetof(TessimorProductPose, side), 4u);
  EXPECT_EQ(offsetof(TessimorProductPose, x), 8u);
  EXPECT_EQ(offsetof(TessimorProductPose, roll), 20u);
  EXPECT_EQ(offsetof(TessimorProductPose, yaw), 28u);
  EXPECT_EQ(offsetof(TessimorProductPose, oldest_feedback_time_ns), 32u);
  EXPECT_EQ(offsetof(TessimorProductPose, min_feedback_count), 40u);
}

// lower, upper and velocity_limit get 56 bytes each: 8 to 64, 64 to 120 and 120 to 176.
TEST(RecordLayout, JointLimits) {
  EXPECT_EQ(sizeof(TessimorJointLimits), 176u);
  EXPECT_EQ(offsetof(TessimorJointLimits, joint_count), 4u);
  EXPECT_EQ(offsetof(TessimorJointLimits, lower), 8u);
  EXPECT_EQ(offsetof(TessimorJointLimits, upper), 64u);
  EXPECT_EQ(offsetof(TessimorJointLimits, velocity_limit), 120u);
}

// These offsets and the 32-byte size match the first 32 bytes of TessimorProductPose checked
// above.
TEST(RecordLayout, TcpOffset) {
  EXPECT_EQ(sizeof(TessimorTcpOffset), 32u);
  EXPECT_EQ(offsetof(TessimorTcpOffset, side), 4u);
  EXPECT_EQ(offsetof(TessimorTcpOffset, x), 8u);
  EXPECT_EQ(offsetof(TessimorTcpOffset, roll), 20u);
  EXPECT_EQ(offsetof(TessimorTcpOffset, yaw), 28u);
}

}  // namespace
