// Queries: the pose against the arm model, joint limits, tool offsets, motion status, gripper
// presence and the limiter statistics, and what a failed query leaves alone.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "abi/pose_angles.h"
#include "abi/runtime_abi_fixture.h"
#include "model/robot_model.h"
#include "product/vesko_tables.h"
#include "support/wait_until.h"

namespace tessimor::test {
namespace {

// Joint positions (motor sign) the simulated motors are placed at before they report.
constexpr std::array<float, 7> kMotorPositions = {0.2F, 0.4F, -0.3F, -0.8F, 0.5F, -0.2F, 0.3F};

// Each side's motors are placed, feedback is requested joint by joint, and the pose the query
// returns must equal the forward kinematics of that same feedback through the side's model.
TEST(RuntimeQueryAbi, PoseIsTheToolPoseOfTheFeedbackThroughTheSidesModel) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV, true);
  for (unsigned side = 0; side < 2; ++side) {
    for (std::uint16_t j = 0; j < 7; ++j) {
      // Motors on each side's bus are numbered from 1, while request_feedback takes the joint's
      // index over both arms, 0 to 13: for example, right joint 3 is motor 3 on bus 1 and index 9.
      handle.bus(side).set_position(j + 1, kMotorPositions[j]);
      handle.request_feedback(7 * side + j);
    }
  }
  for (unsigned side = 0; side < 2; ++side) {
    std::array<double, 7> const q = handle.feedback_positions(side);
    for (std::size_t j = 0; j < 7; ++j) {
      // The feedback is in the product's sign, which is the motor position times the joint's
      // direction: left joint 4 at motor -0.8 with direction -1 reads 0.8.
      EXPECT_NEAR(q[j], kMotorPositions[j] * kVeskoJointDirection[7 * side + j], 1e-3);
    }
    // The tool offset is asked for with true, the same value given as the handle's second
    // argument, so the expected pose and the runtime's pose use the same tool point.
    RobotModel const model("vesko_v1_0", side, default_vesko_tcp_offset(true));
    TessimorRobotPose expected{};
    expected.struct_size = sizeof(expected);
    model.fk(q.data(), 7, &expected);
    auto const [roll, pitch, yaw] = abi::roll_pitch_yaw(expected.rotation);

    TessimorProductPose pose{};
    pose.struct_size = sizeof(pose);
    ASSERT_EQ(tessimor_runtime_get_pose(handle.get(), static_cast<int32_t>(side), &pose), 0)
        << last_error();
    // Read after the call: the polling may refresh the feedback while the call runs.
    auto const after = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_EQ(last_error(), "ok");
    EXPECT_EQ(pose.struct_size, sizeof(pose));
    EXPECT_EQ(pose.side, side);
    // The pose fields are floats, so the double model results are narrowed before EXPECT_FLOAT_EQ
    // compares them within a few ULPs.
    EXPECT_FLOAT_EQ(pose.x, static_cast<float>(expected.position[0]));
    EXPECT_FLOAT_EQ(pose.y, static_cast<float>(expected.position[1]));
    EXPECT_FLOAT_EQ(pose.z, static_cast<float>(expected.position[2]));
    EXPECT_FLOAT_EQ(pose.roll, static_cast<float>(roll));
    EXPECT_FLOAT_EQ(pose.pitch, static_cast<float>(pitch));
    EXPECT_FLOAT_EQ(pose.yaw, static_cast<float>(yaw));
    EXPECT_GE(pose.min_feedback_count, 1u);
    EXPECT_GT(pose.oldest_feedback_time_ns, 0u);
    // The oldest feedback time is on the steady clock's epoch, so it can be no later than the
    // reading taken right after the call.
    EXPECT_LE(pose.oldest_feedback_time_ns,
              static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(after).count()));
  }
}

TEST(RuntimeQueryAbi, PoseNamesTheFirstJointWithoutFeedback) {
  SimulatedRuntimeHandle handle;
  // Left joint index 2 gets no feedback, and none of the right side's joints does.
  for (std::size_t joint : {0u, 1u, 3u, 4u, 5u, 6u}) handle.request_feedback(joint);
  TessimorProductPose pose{};
  pose.struct_size = sizeof(pose);
  EXPECT_EQ(tessimor_runtime_get_pose(handle.get(), 0, &pose), -1);
  // The names count joints from 1, so index 2 is reported as joint3, and the right side fails at
  // its first joint.
  EXPECT_EQ(last_error(), "complete pose feedback is unavailable for left/joint3");
  EXPECT_EQ(tessimor_runtime_get_pose(handle.get(), 1, &pose), -1);
  EXPECT_EQ(last_error(), "complete pose feedback is unavailable for right/joint1");
  // A refused query leaves the output record as the caller set it.
  EXPECT_EQ(pose.x, 0.0F);
}

TEST(RuntimeQueryAbi, JointLimitsAreTheProductTablesInJointOrder) {
  SimulatedRuntimeHandle handle;
  TessimorJointLimits limits{};
  limits.struct_size = sizeof(limits);
  ASSERT_EQ(tessimor_runtime_get_joint_angle_vel_limits(handle.get(), &limits), 0);
  EXPECT_EQ(limits.joint_count, 14u);
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(limits.lower[i], kLower[i]) << i;
    EXPECT_EQ(limits.upper[i], kUpper[i]) << i;
    // The lower and upper tables hold all 14 joints, while both arms share the 7 velocity limits,
    // indexed i % 7.
    EXPECT_EQ(limits.velocity_limit[i], kVelocityLimit[i % 7]) << i;
  }
}

TEST(RuntimeQueryAbi, GripperPresenceFollowsTheProduct) {
  for (bool const with_grippers : {false, true}) {
    SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV, with_grippers);
    // Starting at -1, which is neither answer, a call that writes nothing cannot pass by chance.
    int32_t present = -1;
    EXPECT_EQ(tessimor_runtime_has_grippers(handle.get(), &present), 0);
    EXPECT_EQ(present, with_grippers ? 1 : 0);
  }
}

TEST(RuntimeQueryAbi, MotionStatusOfAnUnknownIdIsRefused) {
  SimulatedRuntimeHandle handle;
  TessimorMotionStatus status{};
  status.struct_size = sizeof(status);
  // Both refusals return 1 with different texts: id 7 was never issued, and id 0 fails the
  // argument check itself.
  EXPECT_EQ(tessimor_runtime_get_motion_status(handle.get(), 7, &status), 1);
  EXPECT_EQ(last_error(), "motion id is not available");
  EXPECT_EQ(tessimor_runtime_get_motion_status(handle.get(), 0, &status), 1);
  EXPECT_EQ(last_error(), "motion status requires a non-zero id and exact output");
}

TEST(RuntimeQueryAbi, TorqueLimitStatsAreCopiedWhole) {
  SimulatedRuntimeHandle handle;
  TessimorMitTorqueLimitStats stats;
  // Filling the record with 0xA5 first means a field the call leaves unwritten keeps that pattern
  // and shows up as a mismatch; struct_size is set afterwards so the call accepts the record.
  std::memset(&stats, 0xA5, sizeof(stats));
  stats.struct_size = sizeof(stats);
  ASSERT_EQ(tessimor_runtime_get_mit_torque_limit_stats(handle.get(), &stats), 0);
  TessimorMitTorqueLimitStats const expected = handle.runtime().mit_torque_limit_stats();
  EXPECT_EQ(stats.struct_size, sizeof(stats));
  EXPECT_EQ(stats.limited_cycle_count, expected.limited_cycle_count);
  EXPECT_EQ(stats.limited_joint_mask, expected.limited_joint_mask);
  EXPECT_EQ(stats.joint_count, expected.joint_count);
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(stats.requested_torque[i], expected.requested_torque[i]);
    EXPECT_EQ(stats.scale[i], expected.scale[i]);
    EXPECT_EQ(stats.applied_torque[i], expected.applied_torque[i]);
  }
}

TessimorProductState product_state(TessimorRuntime* handle) {
  TessimorProductState state{};
  state.struct_size = sizeof(state);
  // EXPECT rather than ASSERT, because the helper returns a value; after a failure it still
  // returns the zeroed record with its size set.
  EXPECT_EQ(tessimor_runtime_get_state(handle, &state), 0) << last_error();
  return state;
}

TEST(RuntimeQueryAbi, StateBeforeConnectHasNoValues) {
  SimulatedRuntimeHandle handle;
  TessimorProductState const state = product_state(handle.get());
  EXPECT_EQ(state.struct_size, sizeof(state));
  EXPECT_EQ(state.with_grippers, 0u);
  for (TessimorProductArmState const& arm : state.arms) {
    for (std::size_t j = 0; j < 7; ++j) {
      // Before connecting, every measured value is NaN and every mask bit is clear, so a host
      // cannot read zeros as real feedback.
      EXPECT_TRUE(std::isnan(arm.position[j]));
      EXPECT_TRUE(std::isnan(arm.velocity[j]));
      EXPECT_TRUE(std::isnan(arm.torque[j]));
      EXPECT_TRUE(std::isnan(arm.mos_temperature[j]));
      EXPECT_TRUE(std::isnan(arm.rotor_temperature[j]));
    }
    EXPECT_EQ(arm.enabled_mask | arm.no_fault_mask | arm.temperature_valid_mask, 0u);
  }
  for (std::size_t side = 0; side < 2; ++side) {
    EXPECT_EQ(state.gripper_present[side], 0u);
    EXPECT_EQ(state.gripper_opening[side], 0.0F);
    EXPECT_EQ(state.gripper_enabled[side] | state.gripper_no_fault[side], 0u);
    EXPECT_TRUE(std::isnan(state.gripper_temperature[side][0]));
    EXPECT_TRUE(std::isnan(state.gripper_temperature[side][1]));
  }
  // With no motion, motion_arrived reads 1, while the feedback time and count stay 0.
  EXPECT_EQ(state.motion_arrived, 1u);
  EXPECT_EQ(state.oldest_feedback_time_ns, 0u);
  EXPECT_EQ(state.min_feedback_count, 0u);
}

// Positions come in the product's joint sign; a joint whose feedback is older than 100 ms keeps
// its values but loses its temperatures and mask bits, and the state still counts as complete.
TEST(RuntimeQueryAbi, StaleJointKeepsItsValuesButLosesItsFlags) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV, true);
  // The motor position is set before connecting, so the first feedback already carries it.
  handle.bus(0).set_position(4, -0.8F);  // left joint 4, direction -1
  handle.connect();
  TessimorProductState state = product_state(handle.get());
  EXPECT_NEAR(state.arms[0].position[3], 0.8F, 1e-3F);
  // 0x7F is one bit per joint, bit j for joint j+1, covering all seven joints of an arm.
  EXPECT_EQ(state.arms[0].no_fault_mask, 0x7Fu);
  EXPECT_EQ(state.arms[1].temperature_valid_mask, 0x7Fu);
  EXPECT_EQ(state.gripper_present[0] & state.gripper_present[1], 1u);
  EXPECT_EQ(state.gripper_no_fault[1], 1u);
  EXPECT_GT(state.min_feedback_count, 0u);

  handle.bus(1).add_reply_rule({.motor_id = 2});
  // Index 8 is right joint 2, motor 2 on bus 1. Waiting until its feedback is over 150 ms old puts
  // it past the 100 ms staleness limit.
  ASSERT_TRUE(handle.wait_for_feedback_older_than(8, 150'000'000));
  state = product_state(handle.get());
  EXPECT_FALSE(std::isnan(state.arms[1].position[1]));
  EXPECT_TRUE(std::isnan(state.arms[1].mos_temperature[1]));
  // Only bit 0x2, joint 2, is dropped; joint 1's bit 0x1 stays set, and the stale joint's position
  // is still a number.
  EXPECT_EQ(state.arms[1].no_fault_mask & 0x2u, 0u);
  EXPECT_EQ(state.arms[1].temperature_valid_mask & 0x2u, 0u);
  EXPECT_EQ(state.arms[1].no_fault_mask & 0x1u, 0x1u);
  EXPECT_GT(state.oldest_feedback_time_ns, 0u);
  EXPECT_GT(state.min_feedback_count, 0u);
}

}  // namespace
}  // namespace tessimor::test
