// One whole host session through the exported functions only, over two simulated arms with
// grippers: connect, enable, a joint move, a Cartesian line, a cancelled queued move, grippers,
// bimanual follow and gravity compensation in MIT mode, motor power by role, recover, disconnect.
// The health record is read after every step.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "abi/runtime_abi_fixture.h"
#include "support/wait_until.h"

namespace tessimor::test {
namespace {

using std::chrono::seconds;

constexpr std::array<float, 14> kHome = {0.1F,  0.5F,  0.1F, 1.2F, 0.1F, 0.3F,  0.1F,
                                         -0.1F, -0.5F, 0.1F, 1.2F, 0.1F, -0.3F, 0.1F};

class RuntimeSession : public ::testing::Test {
 protected:
  /// The health record shows `state` and, when `operation` is not 0, that operation's success.
  void expect_health(std::uint32_t state, std::uint32_t operation) {
    TessimorRuntimeHealth const health = handle_.health();
    EXPECT_EQ(health.state, state) << health.fault_reason;
    if (operation != 0) {
      EXPECT_EQ(health.last_operation, operation);
      EXPECT_EQ(health.last_result_code, 0) << health.last_result_message;
    }
  }

  TessimorProductState state() {
    TessimorProductState record{};
    record.struct_size = sizeof(record);
    EXPECT_EQ(tessimor_runtime_get_state(handle_.get(), &record), 0) << last_error();
    return record;
  }

  std::array<float, 6> pose(std::uint32_t side) {
    TessimorProductPose record{};
    record.struct_size = sizeof(record);
    EXPECT_EQ(tessimor_runtime_get_pose(handle_.get(), static_cast<int32_t>(side), &record), 0)
        << last_error();
    return {record.x, record.y, record.z, record.roll, record.pitch, record.yaw};
  }

  std::uint32_t motion_state(std::uint64_t id) {
    TessimorMotionStatus status{};
    status.struct_size = sizeof(status);
    EXPECT_EQ(tessimor_runtime_get_motion_status(handle_.get(), id, &status), 0) << last_error();
    return status.state;
  }

  bool at(std::array<float, 14> const& target, float tolerance) {
    TessimorProductState const now = state();
    for (std::size_t i = 0; i < 14; ++i) {
      if (!(std::fabs(now.arms[i / 7].position[i % 7] - target[i]) < tolerance)) return false;
    }
    return true;
  }

  SimulatedRuntimeHandle handle_{TESSIMOR_CONTROL_MODE_PV, true};
};

TEST_F(RuntimeSession, DrivesTheWholeProductThroughTheCInterface) {
  TessimorRuntime* const h = handle_.get();
  expect_health(TESSIMOR_RUNTIME_STATE_DISCONNECTED, 0);

  ASSERT_EQ(tessimor_runtime_connect(h), 0) << last_error();
  expect_health(TESSIMOR_RUNTIME_STATE_READY, TESSIMOR_OPERATION_CONNECT);
  ASSERT_EQ(tessimor_runtime_enable(h), 0) << last_error();
  expect_health(TESSIMOR_RUNTIME_STATE_ENABLED, TESSIMOR_OPERATION_ENABLE);

  // An ordinary joint move; the state reports the product's joint values.
  ASSERT_EQ(tessimor_runtime_set_joint_pv(h, kHome.data(), 14, 80.0F), 0) << last_error();
  ASSERT_TRUE(wait_until([&] { return at(kHome, 5e-3F); }, seconds(30)));
  expect_health(TESSIMOR_RUNTIME_STATE_RUNNING, TESSIMOR_OPERATION_COMMAND);
  TessimorProductState const home = state();
  EXPECT_EQ(home.arms[0].enabled_mask, 0x7Fu);
  EXPECT_EQ(home.motion_arrived, 1u);
  EXPECT_GT(home.oldest_feedback_time_ns, 0u);

  // A Cartesian line of 5 cm completes through its pose arrival check.
  std::array<float, 6> target = pose(0);
  target[1] -= 0.05F;
  std::uint64_t line = 0;
  ASSERT_EQ(tessimor_runtime_move_linear_trajectory(h, 0, nullptr, target.data(), &line), 0)
      << last_error();
  ASSERT_TRUE(wait_until([&] { return motion_state(line) == TESSIMOR_MOTION_STATE_COMPLETED; },
                         seconds(30)));
  std::array<float, 6> const reached = pose(0);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(reached[k], target[k], 2e-3F);
  expect_health(TESSIMOR_RUNTIME_STATE_RUNNING, TESSIMOR_OPERATION_MOVE_LINEAR);

  // A queued move cancelled behind a running one.
  std::array<float, 6> up = reached;
  up[2] += 0.03F;
  std::uint64_t first = 0, second = 0;
  ASSERT_EQ(tessimor_runtime_move_linear_trajectory(h, 0, nullptr, up.data(), &first), 0)
      << last_error();
  ASSERT_EQ(tessimor_runtime_move_linear_trajectory(h, 0, nullptr, reached.data(), &second), 0)
      << last_error();
  ASSERT_EQ(tessimor_runtime_cancel_motion(h, second), 0) << last_error();
  EXPECT_EQ(motion_state(second), TESSIMOR_MOTION_STATE_CANCELLED);
  expect_health(TESSIMOR_RUNTIME_STATE_RUNNING, TESSIMOR_OPERATION_CANCEL_MOTION);
  ASSERT_TRUE(wait_until([&] { return motion_state(first) == TESSIMOR_MOTION_STATE_COMPLETED; },
                         seconds(30)));

  // Grippers: openings beyond 0..1000 are clamped.
  ASSERT_EQ(tessimor_runtime_set_grippers(h, -5.0F, 1200.0F, 5, TESSIMOR_GRIPPER_MODE_DIRECT), 0)
      << last_error();
  EXPECT_TRUE(wait_until(
      [&] {
        TessimorProductState const now = state();
        return now.gripper_opening[0] < 10.0F && now.gripper_opening[1] > 990.0F;
      },
      seconds(30)));
  // The mode switch below refuses motors that still move, as a drive reports them.
  EXPECT_TRUE(wait_until(
      [&] {
        return std::fabs(handle_.bus(0).snapshot(8).velocity) < 0.01F &&
               std::fabs(handle_.bus(1).snapshot(8).velocity) < 0.01F;
      },
      seconds(30)));
  expect_health(TESSIMOR_RUNTIME_STATE_RUNNING, TESSIMOR_OPERATION_COMMAND);

  // Bimanual follow and gravity compensation in MIT mode.
  ASSERT_EQ(tessimor_runtime_disable(h), 0) << last_error();
  expect_health(TESSIMOR_RUNTIME_STATE_READY, TESSIMOR_OPERATION_DISABLE);
  ASSERT_EQ(tessimor_runtime_configure_mode(h, TESSIMOR_CONTROL_MODE_MIT), 0) << last_error();
  expect_health(TESSIMOR_RUNTIME_STATE_READY, TESSIMOR_OPERATION_CONFIGURE_MODE);
  ASSERT_EQ(tessimor_runtime_enable(h), 0) << last_error();
  // Bimanual follow from the hold that enable installs.
  ASSERT_EQ(tessimor_runtime_start_bimanual_follow(h, 0), 0) << last_error();
  expect_health(TESSIMOR_RUNTIME_STATE_RUNNING, TESSIMOR_OPERATION_START_BIMANUAL_FOLLOW);
  ASSERT_EQ(tessimor_runtime_stop_bimanual_follow(h), 0) << last_error();
  expect_health(TESSIMOR_RUNTIME_STATE_RUNNING, TESSIMOR_OPERATION_STOP_BIMANUAL_FOLLOW);

  ASSERT_EQ(tessimor_runtime_start_gravity_compensation(h, nullptr), 0) << last_error();
  TessimorGravityCompensationStatus gravity{};
  gravity.struct_size = sizeof(gravity);
  EXPECT_TRUE(wait_until(
      [&] {
        EXPECT_EQ(tessimor_runtime_get_gravity_compensation_status(h, &gravity), 0);
        return gravity.control_cycles > 10;
      },
      seconds(10)));
  EXPECT_EQ(gravity.active, 1u);
  ASSERT_EQ(tessimor_runtime_stop_gravity_compensation(h), 0) << last_error();
  ASSERT_TRUE(wait_until(
      [&] {
        EXPECT_EQ(tessimor_runtime_get_gravity_compensation_status(h, &gravity), 0);
        return gravity.active == 0;
      },
      seconds(10)));
  // Close to the calibrated zero, so that recover's return to it is short even on a slow machine.
  std::array<float, 14> const zero{};
  ASSERT_EQ(tessimor_runtime_set_joint_mit_fast(h, zero.data(), 14), 0) << last_error();
  ASSERT_TRUE(wait_until([&] { return at(zero, 5e-3F); }, seconds(30)));
  ASSERT_EQ(tessimor_runtime_disable(h), 0) << last_error();
  expect_health(TESSIMOR_RUNTIME_STATE_READY, TESSIMOR_OPERATION_DISABLE);

  // Motor power by role.
  TessimorMotorPowerReport report{};
  report.struct_size = sizeof(report);
  char const* const roles[] = {"l-joint1", "r-gripper"};
  ASSERT_EQ(tessimor_runtime_enable_motors(h, roles, 2, &report), 0) << last_error();
  EXPECT_EQ(report.entry_count, 2u);
  EXPECT_EQ(report.confirmed_count, 2u);
  expect_health(TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED, TESSIMOR_OPERATION_ENABLE);
  ASSERT_EQ(tessimor_runtime_disable_motors(h, roles, 2, &report), 0) << last_error();
  expect_health(TESSIMOR_RUNTIME_STATE_READY, TESSIMOR_OPERATION_DISABLE);

  // Recover, then disconnect twice.
  ASSERT_EQ(tessimor_runtime_recover(h), 0) << last_error();
  expect_health(TESSIMOR_RUNTIME_STATE_READY, TESSIMOR_OPERATION_RECOVER);
  EXPECT_EQ(tessimor_runtime_disconnect(h), 0) << last_error();
  EXPECT_EQ(tessimor_runtime_disconnect(h), 0);
  EXPECT_EQ(last_error(), "ok");
}

}  // namespace
}  // namespace tessimor::test
