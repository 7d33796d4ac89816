// The arm control cycle and the MIT torque limiter.
#include <limits>

#include "runtime/runtime_fixture.h"

namespace tessimor::test {
namespace {

using ControlCycle = RuntimeFixture;

// With a 250 ms timeout, a submission every 10 ms for 600 ms keeps the runtime RUNNING, so each
// submission restarts the command watchdog.
TEST_F(ControlCycle, RepeatedSubmissionsKeepTheWatchdogFed) {
  config.command_timeout_ms = 250;
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const auto commands = pv_hold();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < until) {
    runtime->submit_pos_vel(commands.data(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_RUNNING);
}

TEST_F(ControlCycle, PoweredOffMotorsAreLeftOutOfTheBatch) {
  add_arm(0, 3);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  // peer.locked runs the lambda under the runtime's lock, so the worker sees the powered-off set
  // change between periods.
  peer.locked([&](SafetyRuntime&) { peer.powered_off() = {motor(1)}; });
  backend->clear_batches();
  // Batches are cleared first, so both awaited batches are built after the change. The last one
  // holds motors 0 and 2 in their original order.
  ASSERT_TRUE(backend->wait_for_batches(2, std::chrono::seconds(5)));
  const auto batch = backend->batches().back();
  ASSERT_EQ(batch.pv.size(), 2U);
  EXPECT_EQ(batch.pv[0].motor, motor(0));
  EXPECT_EQ(batch.pv[1].motor, motor(2));

  // Every arm motor powered off: nothing is sent and the period still counts as done.
  peer.locked([&](SafetyRuntime&) { peer.powered_off() = {motor(0), motor(1), motor(2)}; });
  // The pause lets a period already built from the previous set finish before the batches are
  // cleared.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  backend->clear_batches();
  // No batch arrives within 50 ms, yet the runtime stays RUNNING with no send failure counted.
  EXPECT_FALSE(backend->wait_for_batches(1, std::chrono::milliseconds(50)));
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_RUNNING);
  EXPECT_EQ(runtime->send_failure_count(), 0U);
  peer.locked([&](SafetyRuntime&) { peer.powered_off().clear(); });
}

// The Cartesian tracking mask names joints of the motion; a powered-off motor before a tracked one
// must not shift the mask onto the wrong motor.
TEST_F(ControlCycle, TrackingErrorIsMeasuredOnTheMaskedJointsOwnEntries) {
  add_arm(0, 3);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  // The worker stands still so that the enable hold does not move the motor back.
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
  // Motor 2 sits at 0.5 against its commanded 0.2, which gives a tracking error of 0.3.
  backend->set_position(motor(2), 0.5F);
  // Joint 0 is powered off; joints 1 and 2 are sent; only joint 2 is tracked.
  const std::vector<TessimorPosVelCommand> sent{{motor(1), 0.1F, 1.0F}, {motor(2), 0.2F, 1.0F}};
  float worst = 0.0F;
  void* worst_motor = nullptr;
  // Mask 0b100 selects motion joint 2. The index list {1, 2} maps it to sent[1] (motor 2), not to
  // the motor at position 2 of the arm.
  EXPECT_TRUE(peer.measure_tracking_error(sent, {1, 2}, 0b100, worst, worst_motor));
  EXPECT_NEAR(worst, 0.3F, 1e-6);
  EXPECT_EQ(worst_motor, motor(2));
  // With only joint 1 tracked, the worst error is 0 and no motor is named.
  EXPECT_TRUE(peer.measure_tracking_error(sent, {1, 2}, 0b010, worst, worst_motor));
  EXPECT_FLOAT_EQ(worst, 0.0F);
  EXPECT_EQ(worst_motor, nullptr);
  // A tracked motor without fresh feedback makes the measurement invalid.
  backend->set_feedback_age(motor(2), 150'000'000);
  // Mask 0b110 includes motor 2, whose feedback is now stale, so the measurement fails. An empty
  // batch with tracked bits fails as well.
  EXPECT_FALSE(peer.measure_tracking_error(sent, {1, 2}, 0b110, worst, worst_motor));
  EXPECT_FALSE(peer.measure_tracking_error({}, {}, 0b110, worst, worst_motor));
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
}

// Joint 0 gets a 5 N*m limit and a 0.1 rad offset at kp 100. The observed scale of 0.5 halves its
// kp to 50 while the position stays as requested. Joint 1 keeps kp 100, so only bit 0 of the mask
// is set.
TEST_F(ControlCycle, MitCommandsAreTorqueLimitedBeforeTheyAreSent) {
  add_arm(0, 2);
  create();
  auto configs = joint_configs();
  configs[0].torque_limit = 5.0F;
  runtime->configure_joints(configs.data(), 2);
  runtime->connect();
  runtime->enable(TESSIMOR_CONTROL_MODE_MIT);
  auto commands = mit_hold(100.0F, 0.0F);
  commands[0].position += 0.1F;
  // The motors stay where they are, so that every batch asks for the same torque.
  backend->set_motion_model(false);
  runtime->submit_mit_ex(commands.data(), 2, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
  ASSERT_TRUE(
      wait_until([&] { return runtime->mit_torque_limit_stats().limited_cycle_count >= 2; }));
  const TessimorMitTorqueLimitStats stats = runtime->mit_torque_limit_stats();
  EXPECT_EQ(stats.struct_size, 200U);
  EXPECT_EQ(stats.joint_count, 2U);
  EXPECT_EQ(stats.limited_joint_mask, 1U);
  EXPECT_NEAR(stats.scale[0], 0.5F, 1e-4);
  const auto batches = backend->batches();
  const FakeMotorBackend::Batch& last = batches.back();
  ASSERT_EQ(last.mit_commands.size(), 2U);
  EXPECT_NEAR(last.mit_commands[0].kp, 50.0F, 1e-3);
  EXPECT_FLOAT_EQ(last.mit_commands[0].position, commands[0].position);
  EXPECT_FLOAT_EQ(last.mit_commands[1].kp, 100.0F);
}

// Joint 0 is limited to 5 N*m, and every motor reads status 1 at position 0 and velocity 0. The
// predicted torque is therefore kp * position + kd * velocity + feedforward for each command.
class TorqueLimiter : public RuntimeFixture {
 protected:
  void SetUp() override {
    add_arm(0, 2);
    create();
    auto configs = joint_configs();
    configs[0].torque_limit = 5.0F;
    runtime->configure_joints(configs.data(), 2);
    reset_feedback();
  }
  void reset_feedback() {
    for (std::size_t i = 0; i < 2; ++i) {
      backend->set_status(motor(i), 1);
      backend->set_position(motor(i), 0.0F);
      backend->set_velocity(motor(i), 0.0F);
    }
  }
  // Clears the previous error, then writes the limited commands, stats and error into the fixture
  // members.
  bool limit(const std::vector<TessimorMitCommand>& commands, float scale = 1.0F,
             bool accept_disabled = false) {
    error.clear();
    return runtime->prepare_mit_torque_limited_commands(commands, limited, stats, error, scale,
                                                        accept_disabled);
  }
  std::vector<TessimorMitCommand> limited;
  TessimorMitTorqueLimitStats stats{};
  std::string error;
};

TEST_F(TorqueLimiter, ScalesTheGainsSoThePredictedTorqueMeetsTheLimit) {
  // Field order is motor, position, velocity, kp, kd, feedforward.
  const std::vector<TessimorMitCommand> commands{{motor(0), 0.1F, 0.0F, 100.0F, 2.0F, 1.0F},
                                                 {motor(1), 0.1F, 0.0F, 10.0F, 0.0F, 0.0F}};
  struct Case {
    float scale;
    float factor;
  };
  // Predicted 0.1 * 100 + 1 = 11 N*m against 5 (and 1.25 in DEGRADED).
  for (const Case& c : {Case{1.0F, 5.0F / 11.0F}, Case{0.25F, 1.25F / 11.0F}}) {
    SCOPED_TRACE(c.scale);
    ASSERT_TRUE(limit(commands, c.scale));
    EXPECT_NEAR(limited[0].kp, 100.0F * c.factor, 1e-4);
    EXPECT_NEAR(limited[0].kd, 2.0F * c.factor, 1e-5);
    EXPECT_NEAR(limited[0].feedforward_torque, c.factor, 1e-5);
    EXPECT_FLOAT_EQ(limited[0].position, 0.1F);
    // Joint 1 predicts 0.1 * 10 = 1 N*m, below the limit, so it stays unscaled.
    EXPECT_FLOAT_EQ(limited[1].kp, 10.0F);
    EXPECT_EQ(stats.limited_joint_mask, 1U);
    EXPECT_EQ(stats.joint_count, 2U);
    EXPECT_FLOAT_EQ(stats.requested_torque[0], 11.0F);
    EXPECT_NEAR(stats.applied_torque[0], 5.0F * c.scale, 1e-5);
    EXPECT_FLOAT_EQ(stats.scale[1], 1.0F);
    EXPECT_FLOAT_EQ(stats.requested_torque[1], 1.0F);
    // Entries past joint_count still read a scale of 1.
    EXPECT_FLOAT_EQ(stats.scale[13], 1.0F);
  }
}

// 0.05 * 100 = 5 N*m equals the limit exactly, so only a torque above the limit is scaled.
TEST_F(TorqueLimiter, ATorqueExactlyAtTheLimitIsNotLimited) {
  ASSERT_TRUE(limit({{motor(0), 0.05F, 0.0F, 100.0F, 0.0F, 0.0F}}));
  EXPECT_EQ(stats.limited_joint_mask, 0U);
  EXPECT_FLOAT_EQ(limited[0].kp, 100.0F);
}

// With accept_disabled, a status-0 motor is still limited: 0.1 * 100 = 10 gives kp 50. Status 10
// is refused even so.
TEST_F(TorqueLimiter, DuringTheEnableConfirmationAMotorNotYetEnabledIsLimitedToo) {
  backend->set_status(motor(0), 0);
  const std::vector<TessimorMitCommand> commands{{motor(0), 0.1F, 0.0F, 100.0F, 0.0F, 0.0F}};
  ASSERT_TRUE(limit(commands, 1.0F, true));
  EXPECT_NEAR(limited[0].kp, 50.0F, 1e-3);
  // A fault status is still refused.
  backend->set_status(motor(0), 10);
  EXPECT_FALSE(limit(commands, 1.0F, true));
  EXPECT_EQ(error, "left/l-joint1: MIT torque limit requires enabled feedback; actual_status=10");
}

TEST_F(TorqueLimiter, RefusesBatchesItCannotJudge) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::function<void()> script;
    std::vector<TessimorMitCommand> commands;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"disabled motor",
       [this] { backend->set_status(motor(1), 0); },
       {{motor(1), 0.0F, 0.0F, 1.0F, 0.0F, 0.0F}},
       "left/l-joint2: MIT torque limit requires enabled feedback; actual_status=0"},
      {"no configuration",
       [] {},
       {{motor(9), 0.0F, 0.0F, 1.0F, 0.0F, 0.0F}},
       "unknown arm motor: MIT torque limit configuration is unavailable"},
      {"non-finite feedback",
       [this] { backend->set_velocity(motor(0), std::numeric_limits<float>::quiet_NaN()); },
       {{motor(0), 0.0F, 0.0F, 1.0F, 0.0F, 0.0F}},
       "left/l-joint1: MIT torque limit requires finite position/velocity feedback"},
      {"torque beyond float range",
       [] {},
       {{motor(0), 3e38F, 0.0F, 3e38F, 0.0F, 0.0F}},
       "left/l-joint1: MIT resultant torque exceeds the native command range"},
      {"torque not finite",
       [] {},
       {{motor(0), inf, 0.0F, 1.0F, 0.0F, 0.0F}},
       "left/l-joint1: MIT resultant torque is not finite"},
      {"15 commands", [] {}, std::vector<TessimorMitCommand>(15),
       "MIT torque limiter received too many arm joints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Feedback is reset before every case, so the previous case's script does not leak into the
    // next.
    reset_feedback();
    c.script();
    // motor(9) has no joint configuration. 3e38 * 3e38 leaves the float range, and an infinite
    // position makes the torque non-finite.
    EXPECT_FALSE(limit(c.commands));
    EXPECT_EQ(error, c.message);
  }
}

// Without configure_joints no limit applies. Kp 500 passes through unchanged, with requested
// torque 0 and scale 1.
TEST(TorqueLimiterWithoutJoints, SendsEverythingUnlimited) {
  RuntimeHarness t;
  t.add_arm(0, 2);
  t.create();
  std::vector<TessimorMitCommand> limited;
  TessimorMitTorqueLimitStats stats{};
  std::string error;
  const std::vector<TessimorMitCommand> commands{{t.motor(0), 1.0F, 0.0F, 500.0F, 0.0F, 0.0F}};
  ASSERT_TRUE(
      t.runtime->prepare_mit_torque_limited_commands(commands, limited, stats, error, 1.0F, false));
  EXPECT_FLOAT_EQ(limited[0].kp, 500.0F);
  EXPECT_EQ(stats.joint_count, 1U);
  EXPECT_FLOAT_EQ(stats.requested_torque[0], 0.0F);
  EXPECT_FLOAT_EQ(stats.scale[0], 1.0F);
}

}  // namespace
}  // namespace tessimor::test
