// Joint commands and the ordinary-PV speed settings: value rules, limits with their texts, mode
// refusals, the settings a command leaves behind and the operations recorded.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "abi/runtime_abi_fixture.h"
#include "abi/runtime_command.h"
#include "product/vesko_tables.h"
#include "support/thrown_message.h"

namespace tessimor::test {
namespace {

using Joints = std::array<float, 14>;

// Quiet NaN for the gripper case below, where a NaN left opening must be refused with the "NaN or
// Inf" text.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Inside every joint's product limits (left joint 2 and right joint 2 mirror each other).
constexpr Joints kTargets = {0.1F, 0.2F,  0.1F, 0.3F, 0.1F, 0.1F, 0.1F,
                             0.1F, -0.2F, 0.1F, 0.3F, 0.1F, 0.1F, 0.1F};

// Formats like the runtime's messages, six decimals from "%f": kVeskoPi comes out as 3.141593, as
// in the range text below, so expected texts can be built from the same floats.
std::string fixed(float value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  return text;
}

TEST(ProductPvLimit, StoresMultiplesOfOneHundredthOrZero) {
  std::string const name = "ordinary PV maximum speed in rad/s";
  // Zero passes through unchanged and means "use the product defaults", as the range message
  // spells out.
  EXPECT_EQ(abi::require_optional_pv_limit(0.0F, kVeskoPi, name), 0.0F);
  // 0.02 is a whole number of hundredths and is accepted; EXPECT_FLOAT_EQ allows the stored float
  // to differ from the literal by a few ulps.
  EXPECT_FLOAT_EQ(abi::require_optional_pv_limit(0.02F, kVeskoPi, name), 0.02F);
  // A value this close to zero is taken as 0, not refused for its resolution.
  EXPECT_EQ(abi::require_optional_pv_limit(4e-6F, kVeskoPi, name), 0.0F);
  // 0.015 lies between two hundredths, so it gets the resolution text, not the range text.
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { abi::require_optional_pv_limit(0.015F, kVeskoPi, name); }),
            name + " must use 0.01 physical-unit resolution");
  // The upper bound in the text is the maximum passed in, printed with %f; here kVeskoPi gives
  // 3.141593.
  std::string const range =
      name + " must be 0 to use product defaults or within 0.010000..3.141593";
  // Above the maximum, negative, NaN and infinity all get the range text; `<< bad` names the
  // failing value.
  for (float const bad : {3.15F, -0.01F, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { abi::require_optional_pv_limit(bad, kVeskoPi, name); }),
              range)
        << bad;
  }
}

// With both maxima 0, velocity is the per-joint table times percent/100 and acceleration the table
// times its square: at 50 %, joint index 3 gets 5π/4 × 0.5 and 5π × 0.25.
TEST(ProductPvLimit, EffectiveLimitsScaleTheTablesOrTheMaxima) {
  abi::ProductPvLimits const table = abi::effective_product_pv_limits(50.0F, 0.0F, 0.0F);
  // EXPECT_EQ compares floats exactly, so a change in the order of these multiplications can fail
  // the checks.
  ASSERT_EQ(table.velocity.size(), 14u);
  EXPECT_EQ(table.velocity[3], kVeskoFiveQuartersPi * 50.0F / 100.0F);
  EXPECT_EQ(table.acceleration[3], kVeskoFivePi * 0.5F * 0.5F);
  // Index 7 is the right arm's first joint, whose table speed is π, unlike index 3's 5π/4.
  EXPECT_EQ(table.velocity[7], kVeskoPi * 50.0F / 100.0F);

  // Nonzero maxima replace the tables for every joint: 1.5 × 20/100 = 0.3 rad/s and 4 × 0.2² =
  // 0.16 rad/s².
  abi::ProductPvLimits const maxima = abi::effective_product_pv_limits(20.0F, 1.5F, 4.0F);
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(maxima.velocity[i], 1.5F * 20.0F / 100.0F);
    EXPECT_EQ(maxima.acceleration[i], 4.0F * 0.2F * 0.2F);
  }
}

TEST(RuntimeCommandAbi, PositionLimitsAreInclusiveAndNamedWhenExceeded) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  Joints targets = kTargets;
  // Exactly on the upper bound, which must be accepted.
  targets[0] = kUpper[0];
  EXPECT_EQ(tessimor_runtime_set_joint_pv(handle.get(), targets.data(), 14, 50.0F), 0)
      << last_error();
  // The next float above the bound, the smallest step past it, is refused with code 1.
  targets[0] = std::nextafter(kUpper[0], 10.0F);
  EXPECT_EQ(tessimor_runtime_set_joint_pv(handle.get(), targets.data(), 14, 50.0F), 1);
  std::string const text = "PV joint command: left/l-joint1 position=" + fixed(targets[0]) +
                           " rad exceeds product limits, allowed=[" + fixed(kLower[0]) + ", " +
                           fixed(kUpper[0]) + "] rad";
  EXPECT_EQ(last_error(), text);
  // A refused command is recorded as a COMMAND operation carrying the same code and message as
  // last_error.
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_COMMAND);
  EXPECT_EQ(handle.last_operation().code, 1);
  EXPECT_EQ(handle.last_operation().message, text);
}

TEST(RuntimeCommandAbi, PvCommandLeavesItsSpeedAsTheHandlesSpeedPercent) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  ASSERT_EQ(tessimor_runtime_set_joint_pv(handle.get(), kTargets.data(), 14, 40.0F), 0)
      << last_error();
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_COMMAND);
  EXPECT_EQ(handle.last_operation().code, 0);
  float percent = 0;
  ASSERT_EQ(tessimor_runtime_get_speed_percent(handle.get(), &percent), 0);
  // The PV command's 40 leaves the handle's speed percent at 40.
  EXPECT_EQ(percent, 40.0F);
}

TEST(RuntimeCommandAbi, CommandsOfTheOtherModeAreRefusedWithTheirPrefix) {
  SimulatedRuntimeHandle mit(TESSIMOR_CONTROL_MODE_MIT);
  // Code 2 marks a mode refusal; each message starts with the command's own prefix.
  EXPECT_EQ(tessimor_runtime_set_joint_pv(mit.get(), kTargets.data(), 14, 50.0F), 2);
  EXPECT_EQ(last_error(), "PV joint command: PV joint command requires product PV mode");
  // In the same MIT handle a bad speed gives code 1 and the speed text, so the speed value is
  // checked before the mode.
  EXPECT_EQ(tessimor_runtime_set_joint_pv(mit.get(), kTargets.data(), 14, 0.5F), 1);
  EXPECT_EQ(last_error(), "PV joint command: PV command speed must be finite and within 1..100");

  SimulatedRuntimeHandle pv(TESSIMOR_CONTROL_MODE_PV);
  EXPECT_EQ(tessimor_runtime_set_joint_mit_fast(pv.get(), kTargets.data(), 14), 2);
  EXPECT_EQ(last_error(),
            "fast MIT joint command: fast MIT joint command requires product MIT mode");
  // All-zero arrays for the other four per-joint inputs; the refusal comes from the mode alone.
  Joints const zeros{};
  EXPECT_EQ(tessimor_runtime_set_joint_mit(pv.get(), kTargets.data(), zeros.data(), zeros.data(),
                                           zeros.data(), zeros.data(), 14),
            2);
  EXPECT_EQ(last_error(),
            "standard MIT joint command: standard MIT joint command requires product MIT mode");
}

TEST(RuntimeCommandAbi, StandardMitAcceptsTheGainBoundsAndRefusesBeyond) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_MIT);
  handle.enable();
  Joints const zeros{};
  Joints kp{}, kd{};
  kp.fill(500.0F);
  kd.fill(5.0F);
  // 500 for kp and 5 for kd on every joint are accepted as the inclusive gain bounds.
  EXPECT_EQ(tessimor_runtime_set_joint_mit(handle.get(), kTargets.data(), zeros.data(), kp.data(),
                                           kd.data(), zeros.data(), 14),
            0)
      << last_error();
  // Half a unit over the kp bound on one joint, index 9, refuses the whole command.
  kp[9] = 500.5F;
  EXPECT_EQ(tessimor_runtime_set_joint_mit(handle.get(), kTargets.data(), zeros.data(), kp.data(),
                                           kd.data(), zeros.data(), 14),
            1);
  EXPECT_EQ(last_error(), "standard MIT joint command: MIT gain exceeds protocol limits");
  // With 13 joints the count text wins over the still-bad kp, so the joint count is checked before
  // the gains.
  EXPECT_EQ(tessimor_runtime_set_joint_mit(handle.get(), kTargets.data(), zeros.data(), kp.data(),
                                           kd.data(), zeros.data(), 13),
            1);
  EXPECT_EQ(last_error(),
            "standard MIT joint command: vesko_v1_0 command must contain exactly 14 joints");
}

TEST(RuntimeCommandAbi, FastMitAcceptsSpeedZeroAndOneHundred) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_MIT);
  handle.enable();
  // Fast MIT takes 0..100, unlike PV's 1..100, so 0 is valid here.
  EXPECT_EQ(tessimor_runtime_set_joint_mit_fast_with_speed(handle.get(), kTargets.data(), 14, 0.0F),
            0)
      << last_error();
  // The variant without a speed argument is accepted as well.
  EXPECT_EQ(tessimor_runtime_set_joint_mit_fast(handle.get(), kTargets.data(), 14), 0)
      << last_error();
  EXPECT_EQ(
      tessimor_runtime_set_joint_mit_fast_with_speed(handle.get(), kTargets.data(), 14, 100.5F), 1);
  EXPECT_EQ(last_error(),
            "fast MIT joint command: fast MIT speed must be finite and within 0..100");
}

TEST(RuntimeCommandAbi, SpeedSettersStoreOnSuccessAndRecordOnlyFailures) {
  SimulatedRuntimeHandle handle;
  handle.mark_last_operation();
  EXPECT_EQ(tessimor_runtime_set_max_speed(handle.get(), 0.02F), 0) << last_error();
  EXPECT_EQ(tessimor_runtime_set_max_acceleration(handle.get(), 2.5F), 0) << last_error();
  EXPECT_EQ(tessimor_runtime_set_speed_percent(handle.get(), 30.0F), 0) << last_error();
  // Three successful setters leave the recorded operation at 99, so successes are not recorded.
  EXPECT_EQ(handle.last_operation().operation, 99u);
  float speed = 0, acceleration = 0, percent = 0;
  tessimor_runtime_get_max_speed(handle.get(), &speed);
  tessimor_runtime_get_max_acceleration(handle.get(), &acceleration);
  tessimor_runtime_get_speed_percent(handle.get(), &percent);
  EXPECT_FLOAT_EQ(speed, 0.02F);
  EXPECT_FLOAT_EQ(acceleration, 2.5F);
  EXPECT_EQ(percent, 30.0F);

  // 0.015 is refused as in the direct check above; the failure is recorded and the stored 0.02 is
  // kept.
  EXPECT_EQ(tessimor_runtime_set_max_speed(handle.get(), 0.015F), 1);
  EXPECT_EQ(last_error(),
            "ordinary PV maximum speed in rad/s must use 0.01 physical-unit resolution");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_COMMAND);
  EXPECT_EQ(handle.last_operation().code, 1);
  tessimor_runtime_get_max_speed(handle.get(), &speed);
  EXPECT_FLOAT_EQ(speed, 0.02F);
  // Setting 0 succeeds and reads back as 0, the "product defaults" value.
  EXPECT_EQ(tessimor_runtime_set_max_speed(handle.get(), 0.0F), 0);
  tessimor_runtime_get_max_speed(handle.get(), &speed);
  EXPECT_EQ(speed, 0.0F);

  SimulatedRuntimeHandle mit(TESSIMOR_CONTROL_MODE_MIT);
  // Speed settings exist only in PV mode: both the setter and the getter answer 2 in MIT mode.
  EXPECT_EQ(tessimor_runtime_set_speed_percent(mit.get(), 50.0F), 2);
  EXPECT_EQ(last_error(), "speed percentage setting is available only in product PV mode");
  EXPECT_EQ(tessimor_runtime_get_max_speed(mit.get(), &speed), 2);
  EXPECT_EQ(last_error(), "maximum speed setting is available only in product PV mode");
}

TEST(RuntimeCommandAbi, GrippersTakeTheStrengthAndRefuseBadValues) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV, true);
  handle.enable();
  // Openings of -5 and 1200 are accepted; only NaN or Inf openings are refused here.
  EXPECT_EQ(
      tessimor_runtime_set_grippers(handle.get(), -5.0F, 1200.0F, 7, TESSIMOR_GRIPPER_MODE_DIRECT),
      0)
      << last_error();
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_COMMAND);
  EXPECT_EQ(handle.last_operation().code, 0);
  // Both grippers receive strength 7.
  EXPECT_EQ(handle.runtime().gripper_force_level(0), 7);
  EXPECT_EQ(handle.runtime().gripper_force_level(1), 7);

  struct Case {
    float left;
    int32_t strength, mode;
    char const* text;
  };
  // Strength outside 0..10, mode 2 and a NaN opening are each refused with code 1 and their own
  // text, recorded as the operation's message.
  for (Case const c : {Case{0.0F, 11, 0, "gripper strength must be in the range 0..10"},
                       Case{0.0F, -1, 0, "gripper strength must be in the range 0..10"},
                       Case{0.0F, 3, 2, "gripper mode must be PROTECTED or DIRECT"},
                       Case{kNaN, 3, 0, "gripper opening contains NaN or Inf"}}) {
    EXPECT_EQ(tessimor_runtime_set_grippers(handle.get(), c.left, 500.0F, c.strength, c.mode), 1);
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(handle.last_operation().code, 1);
    EXPECT_EQ(handle.last_operation().message, c.text);
  }
  // The refused calls leave the strength applied before untouched.
  EXPECT_EQ(handle.runtime().gripper_force_level(0), 7);
}

TEST(RuntimeCommandAbi, GrippersOfAProductWithoutGrippersSendNothing) {
  SimulatedRuntimeHandle handle;
  handle.mark_last_operation();
  // A default-built handle takes the gripper call as a success: last_error reads "ok" and a
  // COMMAND with code 0 is recorded.
  EXPECT_EQ(tessimor_runtime_set_grippers(handle.get(), 100.0F, 100.0F, 5, 0), 0);
  EXPECT_EQ(last_error(), "ok");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_COMMAND);
  EXPECT_EQ(handle.last_operation().code, 0);
}

TEST(RuntimeCommandAbi, GravityCompensationStartsAndStopsInMitMode) {
  SimulatedRuntimeHandle pv;
  pv.enable();
  // A PV handle refuses with -1, not the 2 used for command mode refusals.
  EXPECT_EQ(tessimor_runtime_start_gravity_compensation(pv.get(), nullptr), -1);
  EXPECT_EQ(last_error(), "gravity compensation requires MIT control mode");

  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_MIT);
  handle.enable();
  handle.mark_last_operation();
  ASSERT_EQ(tessimor_runtime_start_gravity_compensation(handle.get(), nullptr), 0) << last_error();
  TessimorGravityCompensationStatus status{};
  // struct_size must be set before the status query.
  status.struct_size = sizeof(status);
  ASSERT_EQ(tessimor_runtime_get_gravity_compensation_status(handle.get(), &status), 0);
  EXPECT_EQ(status.active, 1u);
  EXPECT_EQ(tessimor_runtime_stop_gravity_compensation(handle.get()), 0) << last_error();
  // Start and stop both succeed and leave the recorded operation at 99, so neither is recorded.
  EXPECT_EQ(handle.last_operation().operation, 99u);
}

TEST(RuntimeCommandAbi, BimanualFollowRecordsItsStartAndStop) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  // Side 2 is neither left (0) nor right (1); the refusal is still recorded as a
  // START_BIMANUAL_FOLLOW operation with code 1.
  EXPECT_EQ(tessimor_runtime_start_bimanual_follow(handle.get(), 2), 1);
  EXPECT_EQ(last_error(), "bimanual leader side must be left or right");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_START_BIMANUAL_FOLLOW);
  EXPECT_EQ(handle.last_operation().code, 1);

  ASSERT_EQ(tessimor_runtime_start_bimanual_follow(handle.get(), 0), 0) << last_error();
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_START_BIMANUAL_FOLLOW);
  EXPECT_EQ(handle.last_operation().code, 0);
  TessimorBimanualFollowStatus status{};
  status.struct_size = sizeof(status);
  ASSERT_EQ(tessimor_runtime_get_bimanual_follow_status(handle.get(), &status), 0);
  EXPECT_EQ(status.active, 1u);
  // The status reports the leader side that was passed in, 0.
  EXPECT_EQ(status.leader_side, 0u);
  EXPECT_EQ(tessimor_runtime_stop_bimanual_follow(handle.get()), 0) << last_error();
  // Stop is recorded under its own operation, with code 0.
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_STOP_BIMANUAL_FOLLOW);
  EXPECT_EQ(handle.last_operation().code, 0);
}

}  // namespace
}  // namespace tessimor::test
