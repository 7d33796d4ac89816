// The gripper control law over synthetic feedback and time: conversions, the reference ramp,
// stall detection, grasp hold, contact relief, DIRECT mode, force level 0 and the protective hold.
#include "runtime/gripper_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tessimor {
namespace {

using std::chrono::milliseconds;

constexpr MotorRecord::GripperForceProfile kLevel5{1.6F, 3.0F, 8.0F, 0.5F, 4.0F, 0.5F};

// A gripper with the product's stroke (open 2.64 rad above closed 0, so closing is negative) and
// grasp parameters, at force level 5 and 1 rad/s, MOVING toward `target`.
MotorRecord gripper(float target, std::int32_t mode = TESSIMOR_GRIPPER_MODE_PROTECTED) {
  MotorRecord g;
  TessimorMotorDescriptor& d = g.descriptor;
  d.gripper = 1;
  d.gripper_open_position = 2.64F;
  d.gripper_closed_position = 0.0F;
  d.gripper_closing_sign = -1.0F;
  d.gripper_min_position = 0.0F;
  d.gripper_max_position = 2.64F;
  d.gripper_max_speed = 10.0F;
  d.gripper_stall_window_ms = 200;
  d.gripper_stall_range = 0.01F;
  d.gripper_position_tolerance = 0.05F;
  d.gripper_stall_time_ms = 200;
  d.gripper_contact_time_ms = 50;
  d.gripper_squeeze_offset = 0.08F;
  d.gripper_relief_offset = 0.15F;
  d.gripper_regrasp_holdoff_ms = 100;
  d.gripper_max_cycle_ms = 50;
  g.force_profiles[0] = kNoForceProfile;
  g.force_profiles[5] = kLevel5;
  g.force_level = 5;
  g.gripper_mode = mode;
  g.speed_rad_s = 1.0F;
  g.gripper_active = true;
  g.gripper_state = kGripperMoving;
  g.target_position = target;
  g.reference_position = 1.0F;
  return g;
}

class GripperControl : public ::testing::Test {
 protected:
  RuntimeTimePoint at(int ms) const { return t0 + milliseconds(ms); }
  TessimorMitCommand step(MotorRecord& g, int ms, float q, float torque, float scale = 1.0F) {
    return evaluate_gripper(g, g.force_profiles.at(g.force_level), q, torque, at(ms), scale);
  }
  // Drives a closing gripper blocked at q = 1.0 with the hold torque, every 10 ms up to `end_ms`.
  void press(MotorRecord& g, int from_ms, int end_ms, float torque = 1.6F) {
    for (int ms = from_ms; ms <= end_ms; ms += 10) step(g, ms, 1.0F, torque);
  }

  RuntimeTimePoint t0 = RuntimeTimePoint{} + std::chrono::hours(1);
};

TEST(GripperPositionHistory, KeepsItsOrderAcrossTheRingAndGrowth) {
  PositionHistory history;
  const RuntimeTimePoint t0{};
  for (int i = 0; i < 6; ++i) history.push_back({t0 + milliseconds(i), static_cast<float>(i)});
  for (int i = 0; i < 4; ++i) history.pop_front();
  // Wraps around its storage of 8, then grows while wrapped.
  for (int i = 6; i < 20; ++i) history.push_back({t0 + milliseconds(i), static_cast<float>(i)});
  ASSERT_EQ(history.size(), 16U);
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].second, static_cast<float>(i + 4));
  }
  EXPECT_EQ(history.front().first, t0 + milliseconds(4));
  EXPECT_EQ(history.back().second, 19.0F);
  history.clear();
  EXPECT_TRUE(history.empty());
}

TEST(GripperConversions, OpeningsAndPositions) {
  MotorRecord g = gripper(0.0F);
  EXPECT_FLOAT_EQ(gripper_opening_to_position(g.descriptor, -5.0F), 0.0F);
  EXPECT_FLOAT_EQ(gripper_opening_to_position(g.descriptor, 1500.0F), 2.64F);
  EXPECT_FLOAT_EQ(gripper_opening_to_position(g.descriptor, 500.0F), 1.32F);
  EXPECT_FLOAT_EQ(gripper_position_to_opening(g.descriptor, 1.32F), 500.0F);
  EXPECT_FLOAT_EQ(gripper_position_to_opening(g.descriptor, 3.0F), 1000.0F);
  EXPECT_FLOAT_EQ(gripper_position_to_opening(g.descriptor, -1.0F), 0.0F);
  EXPECT_FLOAT_EQ(clamp_gripper_opening(-1.0F), 0.0F);
  EXPECT_FLOAT_EQ(clamp_gripper_opening(1000.5F), 1000.0F);
  g.descriptor.gripper_open_position = 0.0F;
  EXPECT_FLOAT_EQ(gripper_position_to_opening(g.descriptor, 1.0F), 0.0F);
}

TEST_F(GripperControl, RampStartsAtRestAndIsBoundedByTheLongestStep) {
  MotorRecord g = gripper(0.0F);
  // First cycle: no time step yet.
  EXPECT_FLOAT_EQ(step(g, 0, 1.0F, 0.0F).position, 1.0F);
  EXPECT_NEAR(step(g, 10, 1.0F, 0.0F).position, 0.99F, 1e-6);
  // 200 ms later only the longest step of 50 ms counts.
  EXPECT_NEAR(step(g, 210, 1.0F, 0.0F).position, 0.94F, 1e-6);
  // DEGRADED: a quarter of the speed and of the gains.
  const TessimorMitCommand degraded = step(g, 220, 1.0F, 0.0F, 0.25F);
  EXPECT_NEAR(degraded.position, 0.94F - 0.0025F, 1e-6);
  EXPECT_FLOAT_EQ(degraded.kp, 2.0F);
  EXPECT_FLOAT_EQ(degraded.kd, 0.125F);
  EXPECT_EQ(degraded.velocity, 0.0F);
  EXPECT_EQ(degraded.feedforward_torque, 0.0F);
}

TEST_F(GripperControl, ABlockedClosingGripperStallsAfterTheStallTimeAndHolds) {
  MotorRecord g = gripper(0.0F);
  // The window is covered at 200 ms, so the stall starts there and is taken 200 ms later.
  press(g, 0, 390);
  EXPECT_EQ(g.gripper_state, kGripperMoving);
  EXPECT_NE(g.stall_since, RuntimeTimePoint{});
  const TessimorMitCommand stalled = step(g, 400, 1.0F, 1.6F);
  EXPECT_EQ(g.gripper_state, kGripperStalled);
  EXPECT_TRUE(g.grasp_detected && g.grasp_holding && g.grasp_hold_valid);
  // Squeezed 0.08 rad further in the closing direction, with the hold gains.
  EXPECT_FLOAT_EQ(stalled.position, 0.92F);
  EXPECT_FLOAT_EQ(stalled.kp, 4.0F);
  EXPECT_FLOAT_EQ(stalled.kd, 0.5F);
  const TessimorMitCommand holding = step(g, 410, 1.0F, 1.0F);
  EXPECT_EQ(g.gripper_state, kGripperHolding);
  EXPECT_FLOAT_EQ(holding.position, 0.92F);
}

TEST_F(GripperControl, NoStallWithoutTorqueLagOrStillness) {
  struct Case {
    const char* name;
    float torque;
    float wobble;  // rad added to every other sample
    float speed;   // rad/s of the reference
  };
  for (const Case& c : {Case{"torque below hold torque", 1.59F, 0.0F, 1.0F},
                        Case{"moving more than the stall range", 1.6F, 0.011F, 1.0F},
                        Case{"reference within the tolerance", 1.6F, 0.0F, 0.05F}}) {
    MotorRecord g = gripper(0.0F);
    g.speed_rad_s = c.speed;
    for (int ms = 0; ms <= 600; ms += 10) {
      step(g, ms, 1.0F + ((ms / 10) % 2 == 0 ? c.wobble : 0.0F), c.torque);
    }
    EXPECT_EQ(g.gripper_state, kGripperMoving) << c.name;
    EXPECT_FALSE(g.grasp_detected) << c.name;
  }
}

TEST_F(GripperControl, AnOpeningMotionNeverStallsAndEmptiesItsHistory) {
  MotorRecord g = gripper(2.0F);
  press(g, 0, 600, 5.0F);
  EXPECT_EQ(g.gripper_state, kGripperMoving);
  EXPECT_TRUE(g.position_history.empty());
  EXPECT_TRUE(g.contact_torque_reached);
}

TEST_F(GripperControl, TheTargetWithinTheToleranceIsReached) {
  MotorRecord g = gripper(1.04F);
  const TessimorMitCommand command = step(g, 0, 1.0F, 0.0F);
  EXPECT_EQ(g.gripper_state, kGripperReached);
  EXPECT_FLOAT_EQ(command.position, 1.0F);  // this cycle's ramped reference
  EXPECT_FLOAT_EQ(step(g, 10, 1.0F, 0.0F).position, 1.04F);
}

TEST_F(GripperControl, PersistingContactRelievesAndRelievesAgainAfterTheHoldOff) {
  MotorRecord g = gripper(0.0F);
  press(g, 0, 410);
  ASSERT_EQ(g.gripper_state, kGripperHolding);
  // Contact that drops before the contact time restarts the timer.
  step(g, 420, 1.0F, 3.0F);
  step(g, 460, 1.0F, 2.9F);
  step(g, 470, 1.0F, 3.0F);
  step(g, 510, 1.0F, 3.0F);
  EXPECT_EQ(g.gripper_state, kGripperHolding);
  // 50 ms of contact: the reference backs off 0.15 rad against closing, from the position.
  const TessimorMitCommand relief = step(g, 520, 1.0F, 3.0F);
  EXPECT_EQ(g.gripper_state, kGripperRelief);
  EXPECT_FLOAT_EQ(relief.position, 1.15F);
  EXPECT_FLOAT_EQ(relief.kp, 4.0F);
  // The hold-off ends the relief and, with the contact still there, relieves again from the last
  // relief position.
  step(g, 610, 1.0F, 3.0F);
  EXPECT_EQ(g.gripper_state, kGripperRelief);
  EXPECT_FLOAT_EQ(step(g, 620, 1.0F, 3.0F).position, 1.30F);
  // Reaching the relief position ends the relief without contact.
  step(g, 630, 1.30F, 0.5F);
  EXPECT_EQ(g.gripper_state, kGripperHolding);
  EXPECT_FALSE(g.contact_torque_reached);
}

TEST_F(GripperControl, ForceLevelZeroIsLimpAndNeverGrasps) {
  MotorRecord g = gripper(0.0F);
  g.force_level = 0;
  TessimorMitCommand command{};
  for (int ms = 0; ms <= 600; ms += 10) command = step(g, ms, 1.0F, 1e30F);
  EXPECT_EQ(g.gripper_state, kGripperMoving);
  EXPECT_TRUE(g.position_history.empty());
  EXPECT_EQ(command.kp, 0.0F);
  EXPECT_EQ(command.kd, 0.0F);
}

TEST_F(GripperControl, DirectModeMultipliesTheMovingGainsAndDropsTheGrasp) {
  MotorRecord g = gripper(0.0F);
  press(g, 0, 410);
  ASSERT_EQ(g.gripper_state, kGripperHolding);
  g.gripper_mode = TESSIMOR_GRIPPER_MODE_DIRECT;
  const TessimorMitCommand command = step(g, 420, 1.0F, 1.6F);
  EXPECT_EQ(g.gripper_state, kGripperMoving);
  EXPECT_FALSE(g.grasp_detected);
  EXPECT_TRUE(g.position_history.empty());
  EXPECT_FLOAT_EQ(command.kp, 80.0F);
  EXPECT_FLOAT_EQ(command.kd, 5.0F);  // 0.5 x 10, at the kd ceiling
  press(g, 430, 1200);
  EXPECT_EQ(g.gripper_state, kGripperMoving);
}

TEST_F(GripperControl, ARepeatedCommandKeepsTheSmallerOfItsGainsAndTheDegradedOnes) {
  const MotorRecord g = gripper(0.0F);
  const TessimorMitCommand last{nullptr, 1.0F, 0.0F, 8.0F, 0.1F, 0.0F};
  const TessimorMitCommand normal = repeat_gripper_command(last, g, kLevel5, false);
  EXPECT_FLOAT_EQ(normal.kp, 8.0F);
  const TessimorMitCommand degraded = repeat_gripper_command(last, g, kLevel5, true);
  EXPECT_FLOAT_EQ(degraded.kp, 2.0F);  // max(4, 8) x 0.25
  EXPECT_FLOAT_EQ(degraded.kd, 0.1F);  // below max(0.5, 0.5) x 0.25
  EXPECT_FLOAT_EQ(degraded.position, 1.0F);
}

TEST_F(GripperControl, TheProtectiveHoldKeepsTheGraspAndRelievesFromThePosition) {
  MotorRecord g = gripper(0.0F);
  press(g, 0, 410);
  TessimorMitCommand command{g.descriptor.handle, 0.5F, 1.0F, 9.0F, 9.0F, 1.0F};
  evaluate_gripper_hold(g, kLevel5, 1.0F, 0.0F, at(420), command);
  EXPECT_FLOAT_EQ(command.position, 0.92F);  // the grasp's hold position
  EXPECT_FLOAT_EQ(command.kp, 4.0F);
  EXPECT_FLOAT_EQ(command.kd, 0.5F);
  EXPECT_EQ(command.velocity, 0.0F);
  EXPECT_EQ(command.feedforward_torque, 0.0F);
  evaluate_gripper_hold(g, kLevel5, 1.1F, 3.5F, at(430), command);
  evaluate_gripper_hold(g, kLevel5, 1.1F, 3.5F, at(480), command);
  EXPECT_EQ(g.gripper_state, kGripperRelief);
  EXPECT_FLOAT_EQ(command.position, 1.25F);
  evaluate_gripper_hold(g, kLevel5, 1.2F, 0.0F, at(490), command);
  EXPECT_EQ(g.gripper_state, kGripperHolding);
  EXPECT_FLOAT_EQ(command.position, 1.25F);
  // Not protected: the moving gains times the DIRECT factor.
  g.gripper_mode = TESSIMOR_GRIPPER_MODE_DIRECT;
  evaluate_gripper_hold(g, kLevel5, 1.2F, 3.5F, at(500), command);
  EXPECT_FLOAT_EQ(command.kp, 80.0F);
  EXPECT_FLOAT_EQ(command.kd, 5.0F);
  EXPECT_FALSE(g.contact_torque_reached);
}

}  // namespace
}  // namespace tessimor
