// Disable transaction, disable core and emergency stop.
#include <atomic>

#include "runtime/runtime_fixture.h"

namespace tessimor::test {
namespace {

using Disable = RuntimeFixture;
using Behaviour = FakeMotorBackend::PowerBehaviour;

// Two arms running in MIT. Disable returns to READY with all four motors at status 0, the barrier
// established and no retry.
TEST_F(Disable, FromRunningDisablesEveryMotorAndClearsEveryCommandSource) {
  add_arm(0, 2);
  add_arm(1, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  run(TESSIMOR_CONTROL_MODE_MIT);
  runtime->disable();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  EXPECT_TRUE(runtime->disable_confirmed());
  EXPECT_FALSE(runtime->protective_hold_active());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(backend->status(motor(i)), 0);
  const DisableReport report = runtime->last_disable_report();
  EXPECT_EQ(report.confirmed, 1U);
  EXPECT_EQ(report.barrier_established, 1U);
  EXPECT_EQ(report.targeted_motor_count, 4U);
  EXPECT_EQ(report.confirmed_motor_count, 4U);
  EXPECT_EQ(report.retried, 0U);
  EXPECT_EQ(report.motors[2].disable_sent, 1);
  EXPECT_EQ(report.motors[2].retry_sent, 0);
  // Nothing is sent to the disabled arms any more.
  backend->clear_batches();
  // With no batch arriving, the worker has stopped commanding the disabled arms.
  EXPECT_FALSE(backend->wait_for_batches(1, std::chrono::milliseconds(50)));
  // Commands are refused until the next enable.
  const auto commands = mit_hold();
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->submit_mit(commands.data(), 4); }),
            "Tessimor runtime is not accepting motion commands");
}

// Disable is refused before any connect.
TEST_F(Disable, InDisconnectedIsRefused) {
  create();
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->disable(); }),
            "cannot disable a disconnected runtime");
}

// Even from READY, where nothing is moving, disable sends one disable_motor call per motor.
TEST_F(Disable, InReadyRunsTheWholeTransaction) {
  create();
  runtime->connect();
  runtime->disable();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  EXPECT_EQ(backend->disable_motor_calls(motor(0)), 1);
  EXPECT_TRUE(runtime->disable_confirmed());
}

TEST_F(Disable, AFaultLatchedWhileTheMotorsAreDisabledStays) {
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  std::atomic<bool> armed{true};
  // exchange(false) fires the hook only on the first disable_motor call. It latches a fault under
  // the state lock midway through the transaction.
  backend->set_call_hook([&](const std::string& call) {
    if (call != "disable_motor" || !armed.exchange(false)) return;
    peer.state_locked([&] {
      peer.fault_latched() = true;
      peer.state() = TESSIMOR_RUNTIME_STATE_FAULT;
    });
  });
  // The disable still confirms, but it does not clear a fault latched meanwhile.
  runtime->disable();
  EXPECT_TRUE(runtime->disable_confirmed());
  EXPECT_TRUE(runtime->fault_latched());
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
}

// Disable after an estop keeps FAULT and the estop reason, yet disables every motor and ends the
// protective hold.
TEST_F(Disable, AfterAnEmergencyStopKeepsTheFaultAndItsReason) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  runtime->estop();
  runtime->disable();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_TRUE(runtime->fault_latched());
  EXPECT_EQ(runtime->fault_reason(), "emergency stop requested");
  EXPECT_TRUE(runtime->disable_confirmed());
  EXPECT_FALSE(runtime->protective_hold_active());
  for (std::size_t i = 0; i < descriptors.size(); ++i) EXPECT_EQ(backend->status(motor(i)), 0);
}

TEST_F(Disable, AMotorStuckInAFaultStatusIsRetriedOnceAndFaultsTheRuntime) {
  add_arm(0, 2);
  add_arm(1, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  // Motor 3 gets disable behaviour with status 7, which the test name calls stuck in a fault
  // status.
  backend->set_disable_behaviour(motor(3), Behaviour{std::chrono::nanoseconds(0), false, false, 7});
  const std::string message = thrown_message<std::runtime_error>([&] { runtime->disable(); });
  EXPECT_NE(message.find("disable feedback confirmation failed"), std::string::npos) << message;
  EXPECT_NE(message.find("; unconfirmed motors: CH1/ID2"), std::string::npos) << message;
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_TRUE(runtime->fault_latched());
  EXPECT_FALSE(runtime->disable_confirmed());
  EXPECT_EQ(runtime->fault_reason(), "disable confirmation failed: " + message);
  EXPECT_EQ(runtime->unconfirmed_disable_roles(), std::vector<std::string>{"CH1/ID2"});
  // The stuck motor gets exactly one retry (2 calls), while confirmed motors get 1. It is reported
  // as CH1/ID2, side 1 with CAN ID 2, and the reason embeds the thrown text.
  EXPECT_EQ(backend->disable_motor_calls(motor(3)), 2);
  EXPECT_EQ(backend->disable_motor_calls(motor(0)), 1);
  const DisableReport report = runtime->last_disable_report();
  EXPECT_EQ(report.retried, 1U);
  EXPECT_EQ(report.unconfirmed_count, 1U);
  EXPECT_EQ(report.unconfirmed_sides[0], 1);
  EXPECT_EQ(report.unconfirmed_can_ids[0], 2U);
  EXPECT_EQ(report.motors[3].retry_sent, 1);
  EXPECT_EQ(report.confirmed_motor_count, 3U);
  EXPECT_EQ(report.not_confirmed_motor_count, 1U);
}

// A failed queue barrier throws and faults the runtime even though the report counts every motor
// as confirmed.
TEST_F(Disable, ABarrierFailureFailsTheDisableEvenWhenEveryMotorConfirms) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  backend->set_barrier_failure(true);
  const std::string message = thrown_message<std::runtime_error>([&] { runtime->disable(); });
  EXPECT_EQ(message, "disable queue barrier failed: barrier failed");
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_EQ(runtime->last_disable_report().confirmed_motor_count, descriptors.size());
}

// Motor 1 refuses the disable command, but its feedback already reads status 0, so the transaction
// succeeds. The refusal is recorded as a side message and one command error, with disable_sent
// left at 0.
TEST_F(Disable, ARefusedDisableCommandConfirmedByFeedbackSucceeds) {
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  backend->set_disable_behaviour(motor(1), Behaviour{std::chrono::nanoseconds(0), false, true});
  backend->set_status(motor(1), 0);
  runtime->disable();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  EXPECT_EQ(runtime->side_status(0).message, "CH0/left/l-joint2: disable refused");
  EXPECT_EQ(runtime->side_status(0).command_errors, 1U);
  EXPECT_EQ(runtime->last_disable_report().motors[1].disable_sent, 0);
}

// Estop in READY latches FAULT without sending a hold batch, and the disable stays confirmed.
TEST_F(Disable, EmergencyStopInReadyLatchesWithoutHolding) {
  create();
  runtime->connect();
  runtime->estop();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_TRUE(runtime->emergency_stop_latched());
  EXPECT_TRUE(runtime->disable_confirmed());
  EXPECT_FALSE(runtime->protective_hold_active());
  EXPECT_EQ(runtime->fault_reason(), "emergency stop requested");
  EXPECT_EQ(backend->batch_count(), 0U);
}

// Estop while running in MIT keeps the motors enabled at status 1 and holds them with zero
// velocity and kp 5. The disable is left unconfirmed.
TEST_F(Disable, EmergencyStopWhileRunningHoldsTheArmsWhereTheyAre) {
  add_arm(0, 2);
  add_arm(1, 1);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  run(TESSIMOR_CONTROL_MODE_MIT);
  runtime->estop();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_TRUE(runtime->protective_hold_active());
  EXPECT_FALSE(runtime->disable_confirmed());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(backend->status(motor(i)), 1);
  // The worker keeps resending the hold, one batch per side, and keeps checking feedback.
  backend->clear_batches();
  // Four batches means at least two resend rounds of one batch per side.
  ASSERT_TRUE(backend->wait_for_batches(4, std::chrono::seconds(5)));
  for (const FakeMotorBackend::Batch& batch : backend->batches()) {
    ASSERT_TRUE(batch.mit);
    for (const TessimorMitCommand& command : batch.mit_commands) {
      EXPECT_FLOAT_EQ(command.velocity, 0.0F);
      EXPECT_FLOAT_EQ(command.kp, 5.0F);
      if (command.motor == motor(1)) {
        EXPECT_FLOAT_EQ(command.position, 0.1F);
      }
    }
  }
  // A second emergency stop sends nothing new and resets the reason.
  runtime->estop();
  EXPECT_EQ(runtime->fault_reason(), "emergency stop requested");
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
}

// With every arm motor at status 0, no motor can be held, so estop throws. The fault still
// latches, the reason joins each exclusion, and the excluded roles are marked FAULTED.
TEST_F(Disable, EmergencyStopWithoutHoldTargetThrowsAndStaysLatched) {
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  backend->set_status(motor(0), 0);
  backend->set_status(motor(1), 0);
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->estop(); }),
            "emergency stop current-position hold is unavailable");
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_TRUE(runtime->fault_latched());
  EXPECT_EQ(runtime->fault_reason(),
            "emergency stop requested; protective hold: left/l-joint1: excluded from protective "
            "hold because status=0; left/l-joint2: excluded from protective hold because status=0; "
            "emergency stop current-position hold is unavailable");
  EXPECT_EQ(runtime->motor_presence("left/l-joint1"), TESSIMOR_PRESENCE_FAULTED);
}

}  // namespace
}  // namespace tessimor::test
