// Faults, the protective hold and the safe stop.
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

// A last command can be a move target the motor never reached, so the hold keeps every motor where
// its feedback last placed it, however long ago; only a motor never heard from is held at its last
// command, and without one it is left out.
TEST_F(Safety, HoldKeepsEachMotorWhereItWasLastSeen) {
  for (const std::uint32_t mode : {TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT}) {
    const bool pv = mode == TESSIMOR_CONTROL_MODE_PV;
    SCOPED_TRACE(pv ? "PV" : "MIT");
    start_over();
    add_arm(0, 4);
    create_enabled(mode);
    run(mode);
    // The worker stands still, so that it does not answer the feedback changes itself.
    SafetyRuntimeTestPeer peer(*runtime);
    constexpr float kMoveTarget = 1.5F;
    peer.locked([&](SafetyRuntime&) {
      peer.hardware_transition() = true;
      for (auto& entry : peer.last_sent_pv()) entry.position = kMoveTarget;
      for (auto& entry : peer.last_sent_mit()) entry.position = kMoveTarget;
    });
    backend->set_feedback_age(motor(1), 150'000'000);
    backend->set_state_valid(motor(2), false);
    backend->set_status(motor(3), 0);
    const auto hold_positions = [&] {
      std::vector<std::pair<void*, float>> held;
      peer.locked([&](SafetyRuntime&) {
        EXPECT_TRUE(pv ? peer.mit_hold_targets().empty() : peer.pv_hold_targets().empty());
        for (const auto& entry : peer.pv_hold_targets()) {
          EXPECT_FLOAT_EQ(entry.velocity, config.hold_velocity);
          held.emplace_back(entry.motor, entry.position);
        }
        for (const auto& entry : peer.mit_hold_targets()) {
          EXPECT_FLOAT_EQ(entry.kp, 5.0F);
          held.emplace_back(entry.motor, entry.position);
        }
      });
      return held;
    };
    const std::vector<std::pair<void*, float>> seen = {
        {motor(0), backend->position(motor(0))},  // fresh feedback
        {motor(1), backend->position(motor(1))},  // stale feedback
    };

    std::string error;
    EXPECT_TRUE(runtime->prepare_protective_hold(error));
    EXPECT_EQ(error, "left/l-joint4: excluded from protective hold because status=0");
    EXPECT_EQ(runtime->motor_presence("left/l-joint4"), TESSIMOR_PRESENCE_FAULTED);
    std::vector<std::pair<void*, float>> expected = seen;
    expected.emplace_back(motor(2), kMoveTarget);  // never heard from: its last command
    EXPECT_EQ(hold_positions(), expected);

    peer.locked([&](SafetyRuntime&) {
      peer.last_sent_pv().clear();
      peer.last_sent_mit().clear();
    });
    error.clear();
    EXPECT_TRUE(runtime->prepare_protective_hold(error));
    EXPECT_EQ(error,
              "left/l-joint3: no feedback or last successful output for protective hold; "
              "left/l-joint4: excluded from protective hold because status=0");
    EXPECT_EQ(hold_positions(), seen);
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
