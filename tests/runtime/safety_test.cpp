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

TEST_F(Safety, HoldUsesFreshFeedbackElseTheLastSentCommandElseLeavesTheMotorOut) {
  add_arm(0, 3);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  // The worker stands still, so that it does not answer the feedback changes itself.
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
  backend->set_feedback_age(motor(1), 150'000'000);
  backend->set_status(motor(2), 0);
  std::string error;
  EXPECT_TRUE(runtime->prepare_protective_hold(error));
  EXPECT_EQ(error, "left/l-joint3: excluded from protective hold because status=0");
  EXPECT_EQ(runtime->motor_presence("left/l-joint3"), TESSIMOR_PRESENCE_FAULTED);
  std::vector<TessimorPosVelCommand> targets;
  peer.locked([&](SafetyRuntime&) {
    targets = peer.pv_hold_targets();
    peer.last_sent_pv().clear();
  });
  ASSERT_EQ(targets.size(), 2U);
  EXPECT_FLOAT_EQ(targets[1].position, 0.1F);  // the last command of the stale motor
  EXPECT_FLOAT_EQ(targets[1].velocity, config.hold_velocity);

  // Without a last sent command the stale motor cannot be held.
  error.clear();
  EXPECT_TRUE(runtime->prepare_protective_hold(error));
  EXPECT_EQ(error,
            "left/l-joint2: no feedback or last successful output for protective hold; "
            "left/l-joint3: excluded from protective hold because status=0");
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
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
  TessimorMotorDescriptor gripper = arm_descriptor(motor(2), 0, "left/gripper");
  gripper.gripper = 1;
  gripper.gripper_open_position = 1.0F;
  gripper.gripper_moving_kp = 2.0F;
  gripper.gripper_max_speed = 1.0F;
  gripper.gripper_max_position = 1.0F;
  descriptors.push_back(gripper);
  backend->add_motor(side_context(0), motor(2), 8);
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
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.gravity_phase() = 2; });
  backend->clear_batches();
  EXPECT_TRUE(wait_until([&] {
    return runtime->state() != TESSIMOR_RUNTIME_STATE_RUNNING || backend->batch_count() > 10;
  }));
  for (const auto& batch : backend->batches()) {
    for (const auto& command : batch.pv) EXPECT_NE(command.velocity, 1.0F);
  }
}

}  // namespace
}  // namespace tessimor::test
