// Faults, the protective hold and the safe stop.
#include <optional>

#include "runtime/runtime_fixture.h"

namespace tessimor::test {
namespace {

using Safety = RuntimeFixture;

TEST_F(Safety, EnterFaultWhileDisconnectedChangesNothing) {
  create();
  runtime->enter_fault("boom", false, true);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_DISCONNECTED);
  EXPECT_EQ(runtime->fault_reason(), "");
  EXPECT_FALSE(runtime->fault_latched());
}

// A fault found while a host transaction runs must not hand the motors back to the worker in the
// middle of that transaction.
TEST_F(Safety, EnterFaultLeavesTheTransitionOfARunningTransactionAlone) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
  runtime->enter_fault("boom", false, true);
  bool transition = false;
  peer.locked([&](SafetyRuntime&) { transition = peer.hardware_transition(); });
  EXPECT_TRUE(transition);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
}

TEST_F(Safety, EnterFaultThatDisablesLeavesTheMotorsDisabledAndUnheld) {
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  runtime->enter_fault("boom", true, true);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_EQ(runtime->fault_reason(), "boom");
  EXPECT_TRUE(runtime->disable_confirmed());
  EXPECT_FALSE(runtime->protective_hold_active());
  EXPECT_EQ(backend->status(motor(0)), 0);
  SafetyRuntimeTestPeer peer(*runtime);
  bool transition = true;
  peer.locked([&](SafetyRuntime&) { transition = peer.hardware_transition(); });
  EXPECT_FALSE(transition);
}

// Where the hold keeps a motor: where the commands sent since its last feedback have taken it,
// fresh feedback or stale; its feedback when no command went out since; its last command when it
// was never heard from. The last batch goes out, and the hold is prepared once its target is long
// reached (0.02 rad at 2 rad/s, or an undamped MIT spring's chase at the reference cap).
TEST_F(Safety, HoldKeepsEachMotorWhereItStands) {
  struct Case {
    const char* name;
    std::uint64_t feedback_age_ms;
    bool heard_from;  // the motor has reported a valid state
    std::uint8_t status;
    std::optional<float> command_offset;  // rad from the feedback; none: not in the last batch
    float pv_velocity;                    // rad/s of the last PV command
    float mit_kp;                         // stiffness of the last MIT command
    std::optional<float> pv_held;         // rad from the feedback; none: not held
    std::optional<float> mit_held;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a target reached since fresh feedback", 20, true, 1, 0.02F, 2.0F, 10.0F, 0.02F, 0.02F, ""},
      {"a target reached since stale feedback", 150, true, 1, 0.02F, 2.0F, 10.0F, 0.02F, 0.02F, ""},
      // A PV drive stands still at velocity 0; without stiffness an MIT position pulls nowhere.
      {"a command that moves it nowhere", 150, true, 1, 0.3F, 0.0F, 0.0F, 0.0F, 0.0F, ""},
      {"no command since the feedback", 150, true, 1, std::nullopt, 2.0F, 10.0F, 0.0F, 0.0F, ""},
      {"never heard from", 150, false, 1, 1.5F, 2.0F, 10.0F, 1.5F, 1.5F, ""},
      {"never heard from and no command", 150, false, 1, std::nullopt, 2.0F, 10.0F, std::nullopt,
       std::nullopt, "left/l-joint1: no feedback or last successful output for protective hold"},
      {"status 0", 20, true, 0, 0.02F, 2.0F, 10.0F, std::nullopt, std::nullopt,
       "left/l-joint1: excluded from protective hold because status=0"},
  };
  for (const std::uint32_t mode : {TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT}) {
    const bool pv = mode == TESSIMOR_CONTROL_MODE_PV;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pv ? "PV: " : "MIT: ") + c.name);
      start_over();
      add_arm(0, 1);
      create_enabled(mode);
      run(mode);
      void* joint = motor(0);
      const float seen = backend->position(joint);
      SafetyRuntimeTestPeer peer(*runtime);
      // The worker stands still, so that it neither sends nor answers the changes itself.
      peer.locked([&](SafetyRuntime&) {
        peer.hardware_transition() = true;
        if (!c.heard_from) peer.forget_position_estimate(joint);
      });
      backend->set_aging_feedback(joint, std::chrono::milliseconds(c.feedback_age_ms));
      backend->set_state_valid(joint, c.heard_from);
      backend->set_status(joint, c.status);
      const float commanded = seen + c.command_offset.value_or(0.0F);
      if (!c.command_offset) {
        peer.remember_sent(std::vector<TessimorPosVelCommand>{});
      } else if (pv) {
        peer.remember_sent(std::vector<TessimorPosVelCommand>{{joint, commanded, c.pv_velocity}});
      } else {
        peer.remember_sent(
            std::vector<TessimorMitCommand>{{joint, commanded, 0.0F, c.mit_kp, 0.0F, 0.0F}});
      }
      const auto sent = SafetyRuntime::Clock::now();
      ASSERT_TRUE(wait_until(
          [&] { return SafetyRuntime::Clock::now() - sent > std::chrono::milliseconds(20); },
          std::chrono::seconds(1)));

      std::string error;
      const std::optional<float> expected = pv ? c.pv_held : c.mit_held;
      EXPECT_EQ(runtime->prepare_protective_hold(error), expected.has_value());
      EXPECT_EQ(error, c.error);
      std::vector<float> held;
      peer.locked([&](SafetyRuntime&) {
        EXPECT_TRUE(pv ? peer.mit_hold_targets().empty() : peer.pv_hold_targets().empty());
        for (const auto& entry : peer.pv_hold_targets()) {
          EXPECT_FLOAT_EQ(entry.velocity, config.hold_velocity);
          held.push_back(entry.position);
        }
        for (const auto& entry : peer.mit_hold_targets()) {
          EXPECT_FLOAT_EQ(entry.kp, 5.0F);
          EXPECT_FLOAT_EQ(entry.velocity, 0.0F);
          held.push_back(entry.position);
        }
      });
      if (expected) {
        ASSERT_EQ(held.size(), 1U);
        EXPECT_NEAR(held[0], seen + *expected, 1e-5F);
      } else {
        EXPECT_TRUE(held.empty());
      }
      EXPECT_EQ(runtime->motor_presence("left/l-joint1"),
                c.status == 1 ? TESSIMOR_PRESENCE_PRESENT : TESSIMOR_PRESENCE_FAULTED);
      peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
    }
  }
}

// An MIT command's velocity is in the drive's units, `velocity_scale` rad/s of the position each:
// a stiff spring at a standing reference, sent 2 units of velocity, settles kd / kp times its rate
// past the reference, and the hold keeps the motor there. The hold is prepared 10 time constants
// after the command, and the feedback is older still.
TEST_F(Safety, HoldTakesAnMitVelocityInTheDrivesUnits) {
  constexpr float kKp = 100.0F;
  constexpr float kKd = 1.0F;
  constexpr float kDriveVelocity = 2.0F;
  for (const float velocity_scale : {1.0F, 0.25F, 1.0F / 4.5F}) {
    SCOPED_TRACE(velocity_scale);
    start_over();
    add_arm(0, 1);
    create();
    auto configs = joint_configs();
    configs[0].velocity_scale = velocity_scale;
    runtime->configure_joints(configs.data(), static_cast<std::uint32_t>(configs.size()));
    runtime->connect();
    runtime->enable(TESSIMOR_CONTROL_MODE_MIT);
    run(TESSIMOR_CONTROL_MODE_MIT);
    void* joint = motor(0);
    const float seen = backend->position(joint);
    SafetyRuntimeTestPeer peer(*runtime);
    peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
    backend->set_aging_feedback(joint, std::chrono::milliseconds(150));
    peer.remember_sent(
        std::vector<TessimorMitCommand>{{joint, seen, kDriveVelocity, kKp, kKd, 0.0F}});
    const auto sent = SafetyRuntime::Clock::now();
    ASSERT_TRUE(wait_until(
        [&] { return SafetyRuntime::Clock::now() - sent > std::chrono::milliseconds(100); },
        std::chrono::seconds(1)));

    std::string error;
    EXPECT_TRUE(runtime->prepare_protective_hold(error));
    EXPECT_EQ(error, "");
    std::vector<TessimorMitCommand> held;
    peer.locked([&](SafetyRuntime&) { held = peer.mit_hold_targets(); });
    ASSERT_EQ(held.size(), 1U);
    EXPECT_NEAR(held[0].position, seen + kKd / kKp * kDriveVelocity * velocity_scale, 1e-4F);
    peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
  }
}

TEST_F(Safety, HoldSendDependsOnTheState) {
  config.safe_hold_failure_limit = 1000;
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  std::string error;
  EXPECT_TRUE(runtime->send_safe_hold_once(error));
  EXPECT_EQ(error, "");

  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) {
    peer.state() = TESSIMOR_RUNTIME_STATE_SAFE_STOP;
    peer.pv_hold_targets().clear();
  });
  backend->clear_batches();
  EXPECT_FALSE(runtime->send_safe_hold_once(error));
  EXPECT_EQ(error, "no PV safe-hold target");
  EXPECT_EQ(backend->batch_count(), 0U);
}

TEST_F(Safety, FaultHoldIsSentPerSideSoAFailingSideDoesNotUnholdTheOther) {
  add_arm(0, 1);
  add_arm(1, 1);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) {
    peer.state() = TESSIMOR_RUNTIME_STATE_FAULT;
    peer.mit_hold_targets() = {{motor(0), 0.0F, 0.0F, 5.0F, 1.0F, 0.0F},
                               {motor(1), 0.0F, 0.0F, 5.0F, 1.0F, 0.0F}};
  });
  backend->clear_batches();
  backend->fail_sends(1, "left bus down");
  std::string error;
  EXPECT_FALSE(runtime->send_safe_hold_once(error));
  EXPECT_EQ(error, "CH0 protective hold send failed");
  const auto batches = backend->batches();
  ASSERT_EQ(batches.size(), 1U);
  ASSERT_EQ(batches[0].mit_commands.size(), 1U);
  EXPECT_EQ(batches[0].mit_commands[0].motor, motor(1));
}

TEST_F(Safety, SafeStopIsRefusedInReady) {
  add_arm(0, 2);
  // Enabled motors, so that a hold could be prepared.
  backend->set_status(motor(0), 1);
  backend->set_status(motor(1), 1);
  create();
  runtime->connect();
  std::string error;
  EXPECT_FALSE(runtime->enter_safe_stop("why", error));
  EXPECT_EQ(error, "runtime state changed before safe stop");
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
}

// What the worker decided before a host transaction took over is dropped without touching the
// hold, the state or the fault latch.
TEST_F(Safety, LateSafeStopsAndWorkerFaultsYieldToAHostTransaction) {
  struct Case {
    const char* name;
    bool running;  // else READY after a disable, with the motors still reporting enabled
  };
  for (const Case& c : {Case{"READY", false}, Case{"transaction running", true}}) {
    SCOPED_TRACE(c.name);
    start_over();
    add_arm(0, 2);
    if (c.running) {
      create_enabled(TESSIMOR_CONTROL_MODE_PV);
      run(TESSIMOR_CONTROL_MODE_PV);
      SafetyRuntimeTestPeer peer(*runtime);
      peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
    } else {
      backend->set_status(motor(0), 1);
      backend->set_status(motor(1), 1);
      create();
      runtime->connect();
    }
    const std::uint32_t state = runtime->state();
    std::string error;
    EXPECT_FALSE(runtime->enter_safe_stop("late", error));
    EXPECT_EQ(error, "runtime state changed before safe stop");
    runtime->enter_fault("late", false, true, true);
    EXPECT_EQ(runtime->state(), state);
    EXPECT_FALSE(runtime->fault_latched());
    EXPECT_FALSE(runtime->protective_hold_active());
  }
}

TEST_F(Safety, SafeStopClearsTheFaultAndHoldsFromRunning) {
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  run(TESSIMOR_CONTROL_MODE_MIT);
  std::string error;
  EXPECT_TRUE(runtime->enter_safe_stop("operator", error));
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_SAFE_STOP);
  EXPECT_EQ(runtime->safety_reason(), "operator");
  EXPECT_FALSE(runtime->fault_latched());
  EXPECT_TRUE(runtime->protective_hold_active());
  backend->clear_batches();
  ASSERT_TRUE(backend->wait_for_batches(2, std::chrono::seconds(5)));
  const auto batch = backend->batches().back();
  ASSERT_TRUE(batch.mit);
  EXPECT_EQ(batch.mit_commands.size(), descriptors.size());
}

// Grippers are driven by their own cycle: arm commands, the arm hold and the arm batch never carry
// them, whatever the gripper cycle does.
TEST_F(Safety, GrippersStayOutOfArmCommandsAndTheArmHold) {
  add_arm(0, 2);
  add_described_gripper(0, "left/gripper", 8);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  const auto commands = pv_hold();
  EXPECT_EQ(commands.size(), 2U);
  runtime->estop();
  SafetyRuntimeTestPeer peer(*runtime);
  std::vector<TessimorPosVelCommand> targets;
  peer.locked([&](SafetyRuntime&) { targets = peer.pv_hold_targets(); });
  EXPECT_EQ(targets.size(), 2U);
  for (const auto& batch : backend->batches()) {
    for (const auto& command : batch.pv) EXPECT_NE(command.motor, motor(2));
  }
}

// While gravity compensation runs, its own cycle replaces the rest of the arm control cycle: the
// raw set in the mailbox is not sent.
TEST_F(Safety, GravityCompensationReplacesTheMailboxCommands) {
  add_arm(0, 7);
  create();
  configure_joints();
  bind_gravity();
  runtime->connect();
  runtime->enable(TESSIMOR_CONTROL_MODE_MIT);
  run(TESSIMOR_CONTROL_MODE_MIT);
  const TessimorGravityCompensationConfig config{8, 10};
  runtime->start_gravity_compensation(&config);
  ASSERT_TRUE(wait_until([&] { return runtime->gravity_compensation_status().phase == 2; }));
  backend->clear_batches();
  EXPECT_TRUE(wait_until([&] {
    return runtime->state() != TESSIMOR_RUNTIME_STATE_RUNNING || backend->batch_count() > 10;
  }));
  // The raw set holds with kp 5; the steady gravity cycle sends no stiffness.
  for (const auto& batch : backend->batches()) {
    for (const auto& command : batch.mit_commands) EXPECT_EQ(command.kp, 0.0F);
  }
}

}  // namespace
}  // namespace tessimor::test
