// Enable: power, initial hold, confirmation, refusal, rollback and the software-only path.
#include <future>
#include <limits>

#include "runtime/runtime_fixture.h"

namespace tessimor::test {
namespace {

// Fixture whose helper builds a connected but not yet enabled runtime, so tests can set enable
// behaviour on the fake backend before calling enable.
class Enable : public RuntimeFixture {
 protected:
  // A connected runtime of one left arm of two configured joints.
  void connect_two_motors() {
    add_arm(0, 2);
    create();
    configure_joints();
    runtime->connect();
  }
};

// Two arms (three left, two right) give motors 0..4; after a PV enable each reports status 1, and
// the first batch holds each one at its present position.
TEST_F(Enable, PvHoldsEveryArmMotorWhereItIsUntilTheFirstCommand) {
  add_arm(0, 3);
  add_arm(1, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_ENABLED);
  EXPECT_EQ(runtime->control_mode(), static_cast<std::uint32_t>(TESSIMOR_CONTROL_MODE_PV));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(backend->status(motor(i)), 1);
  // Waiting for five batches shows the hold keeps going out; the front batch is the hold sent
  // first.
  ASSERT_TRUE(backend->wait_for_batches(5, std::chrono::seconds(5)));
  const auto batches = backend->batches();
  const FakeMotorBackend::Batch& initial = batches.front();
  ASSERT_EQ(initial.pv.size(), 5U);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(initial.pv[i].motor, motor(i));
    EXPECT_FLOAT_EQ(initial.pv[i].position, backend->position(motor(i)));
    EXPECT_FLOAT_EQ(initial.pv[i].velocity, config.hold_velocity);
  }
  // The enable hold is resent every period but is no command: the runtime stays ENABLED.
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_ENABLED);
  // A clean enable reports success, no rollback, all five motors enabled, none unconfirmed and an
  // empty message.
  const EnableReport report = runtime->last_enable_report();
  EXPECT_EQ(report.succeeded, 1U);
  EXPECT_EQ(report.rollback_confirmed, 0U);
  EXPECT_EQ(report.enabled_count, 5U);
  EXPECT_EQ(report.unconfirmed_count, 0U);
  EXPECT_STREQ(report.message, "");
}

// In MIT mode the hold uses the direct gains (kp 5, kd 1), zero velocity and each joint's own
// hold_torque as feedforward; only joint 1 is given 1.5 so a per-joint lookup is visible.
TEST_F(Enable, MitHoldUsesTheDirectGainsAndHoldTorque) {
  add_arm(0, 2);
  create();
  auto configs = joint_configs();
  configs[1].hold_torque = 1.5F;
  runtime->configure_joints(configs.data(), 2);
  runtime->connect();
  runtime->enable(TESSIMOR_CONTROL_MODE_MIT);
  ASSERT_TRUE(backend->wait_for_batches(1, std::chrono::seconds(5)));
  const FakeMotorBackend::Batch initial = backend->batches().front();
  ASSERT_TRUE(initial.mit);
  ASSERT_EQ(initial.mit_commands.size(), 2U);
  EXPECT_FLOAT_EQ(initial.mit_commands[1].kp, 5.0F);
  EXPECT_FLOAT_EQ(initial.mit_commands[1].kd, 1.0F);
  EXPECT_FLOAT_EQ(initial.mit_commands[1].feedforward_torque, 1.5F);
  EXPECT_FLOAT_EQ(initial.mit_commands[1].velocity, 0.0F);
}

TEST_F(Enable, RefusesAnInvalidModeAndStatesThatCannotBeEnabled) {
  create();
  // The mode is checked before the state: mode 3 is refused with invalid_argument even while the
  // runtime is still DISCONNECTED.
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { runtime->enable(3); }),
            "control mode must be PV or MIT");
  // A valid mode in the wrong state gives InvalidRuntimeState whose message lists the allowed
  // states READY and PARTIALLY_ENABLED and the fault details.
  EXPECT_EQ(thrown_message<InvalidRuntimeState>([&] { runtime->enable(1); }),
            "current_state=DISCONNECTED, expected_states=[READY, PARTIALLY_ENABLED], "
            "fault_latched=false, hardware_transition=false, fault_source=runtime, "
            "fault_reason=<none>, safety_reason=<none>, motor_faults=[]");
  runtime->connect();
  runtime->enable(1);
  // A second enable from ENABLED is refused; only the state part of the message is checked.
  EXPECT_NE(thrown_message<InvalidRuntimeState>([&] {
              runtime->enable(1);
            }).find("current_state=ENABLED"),
            std::string::npos);
}

// Status 10 on motor(1) at connect latches FAULT with source connect; the recorded result adds
// "l-joint2" (shown with its status 10) and "ghost", which resolves to no motor and shows as
// unavailable.
TEST_F(Enable, RefusalNamesAConnectFaultAndTheFaultedMotors) {
  add_arm(0, 2);
  backend->set_status(motor(1), 10);
  create();
  runtime->connect();
  runtime->record_operation_result(TESSIMOR_OPERATION_COMMAND, 2, "x", {"l-joint2", "ghost"});
  EXPECT_EQ(thrown_message<InvalidRuntimeState>([&] { runtime->enable(1); }),
            "current_state=FAULT, expected_states=[READY, PARTIALLY_ENABLED], "
            "fault_latched=true, hardware_transition=false, fault_source=connect, "
            "fault_reason=connect detected recoverable motor fault: left/l-joint2, "
            "safety_reason=<none>, motor_faults=[left/l-joint2(status_code=10), "
            "l-joint2(status_code=10), ghost(status_code=unavailable)]");
}

// With both enable capabilities off the runtime cannot power motors and only accepts ones that
// already report enabled.
TEST_F(Enable, SoftwareOnlyEnableTakesAlreadyEnabledMotors) {
  add_arm(0, 2);
  backend->set_enable_capabilities(false, false);
  create();
  configure_joints();
  runtime->connect();
  // The refusal is a plain runtime_error that leaves the runtime READY with no fault latched, so
  // enable can be retried once the motors report status 1.
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->enable(1); }),
            "left/l-joint1: fresh enabled feedback is required before enable");
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  EXPECT_FALSE(runtime->fault_latched());

  backend->set_status(motor(0), 1);
  backend->set_status(motor(1), 1);
  runtime->enable(1);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_ENABLED);
  EXPECT_EQ(runtime->last_enable_report().succeeded, 1U);
}

// A failed enable-all on side 0 (CH0) latches FAULT and disables every motor again, including
// motor(2), the only right-arm joint.
TEST_F(Enable, SideEnableFailureFaultsAndRollsBack) {
  add_arm(0, 2);
  add_arm(1, 1);
  create();
  runtime->connect();
  backend->set_enable_all_failure(side_context(0), "bus off");
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->enable(1); }),
            "CH0 enable failed: bus off");
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_TRUE(runtime->fault_latched());
  EXPECT_TRUE(runtime->disable_confirmed());
  EXPECT_EQ(runtime->fault_reason(), "runtime enable failed: CH0 enable failed: bus off");
  EXPECT_EQ(backend->status(motor(2)), 0);
  const EnableReport report = runtime->last_enable_report();
  // The report records failure with a confirmed rollback and the backend's error text.
  EXPECT_EQ(report.succeeded, 0U);
  EXPECT_EQ(report.rollback_confirmed, 1U);
  EXPECT_STREQ(report.message, "CH0 enable failed: bus off");
}

TEST_F(Enable, FaultStatusDuringConfirmationEndsTheEnableAtOnce) {
  add_arm(0, 2);
  create();
  runtime->connect();
  // A fault status seen during confirmation ends the enable without waiting for the grace; status
  // 10 appears as 0xa in the message.
  backend->set_enable_behaviour(motor(1), {std::chrono::nanoseconds(0), false, false, 10});
  EXPECT_NE(thrown_message<std::runtime_error>([&] {
              runtime->enable(1);
            }).find("CH0/left/l-joint2: motor ID 2 reported status 0xa"),
            std::string::npos);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
}

// motor(1) stays disabled and its retry is refused: the runtime retries that one motor exactly
// once and never retries motor(0), which enabled.
TEST_F(Enable, ADisabledMotorIsRetriedOnceAndAFailedRetryEndsTheEnable) {
  add_arm(0, 2);
  create();
  runtime->connect();
  backend->set_enable_behaviour(motor(1), {std::chrono::nanoseconds(0), true, true});
  const std::string message = thrown_message<std::runtime_error>([&] { runtime->enable(1); });
  EXPECT_EQ(message.rfind("CH0/left/l-joint2: one-shot enable retry failed: enable refused", 0), 0U)
      << message;
  EXPECT_EQ(backend->enable_motor_calls(motor(1)), 1);
  EXPECT_EQ(backend->enable_motor_calls(motor(0)), 0);
}

// The worker's arm cycle runs during the confirmation; in MIT mode its torque limiter meets the
// motors that are not enabled yet, and only the confirmation may judge them.
TEST_F(Enable, AMotorThatNeverEnablesFailsAtTheDeadline) {
  // A 100 ms grace keeps the wait for a motor that never enables short.
  config.enable_grace_ms = 100;
  for (std::uint32_t mode : {TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT}) {
    SCOPED_TRACE(mode);
    // start_over resets the fixture so each mode runs on a fresh runtime.
    start_over();
    connect_two_motors();
    backend->set_enable_behaviour(motor(1), {std::chrono::nanoseconds(0), true, false});
    const std::string message = thrown_message<std::runtime_error>([&] { runtime->enable(mode); });
    EXPECT_EQ(message.rfind("CH0/left/l-joint2: motor ID 2 is not enabled", 0), 0U) << message;
    EXPECT_EQ(backend->enable_motor_calls(motor(1)), 1);
    EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
    EXPECT_EQ(runtime->fault_reason(), "runtime enable failed: " + message);
    EXPECT_EQ(runtime->last_enable_report().rollback_confirmed, 1U);
    // The rollback has disabled the motor that did enable and left no protective hold active.
    EXPECT_EQ(backend->status(motor(0)), 0);
    EXPECT_FALSE(runtime->protective_hold_active());
  }
}

// Enables delayed by 30 and 60 ms fall inside the default grace, so both modes confirm without a
// fault.
TEST_F(Enable, MotorsThatReportEnabledLateAreConfirmedWithinTheGrace) {
  for (std::uint32_t mode : {TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT}) {
    SCOPED_TRACE(mode);
    start_over();
    connect_two_motors();
    backend->set_enable_behaviour(motor(0), {std::chrono::milliseconds(30), false, false});
    backend->set_enable_behaviour(motor(1), {std::chrono::milliseconds(60), false, false});
    backend->set_enable_capabilities(true, false);
    runtime->enable(mode);
    EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_ENABLED);
    EXPECT_FALSE(runtime->fault_latched());
    EXPECT_EQ(runtime->last_enable_report().succeeded, 1U);
    // The hold was resent through the confirmation.
    EXPECT_GE(backend->batch_count(), 10U);
  }
}

// A 5 s grace and a motor that never enables keep the confirmation running until the worker fails.
TEST_F(Enable, AStopOfTheWorkerDuringTheConfirmationFailsTheEnable) {
  config.enable_grace_ms = 5000;
  connect_two_motors();
  backend->set_enable_behaviour(motor(1), {std::chrono::nanoseconds(0), true, false});
  backend->set_enable_capabilities(true, false);
  // enable blocks through confirmation, so it runs on another thread while the test acts.
  auto enabling = std::async(std::launch::async, [&] {
    return thrown_message<std::runtime_error>([&] { runtime->enable(TESSIMOR_CONTROL_MODE_MIT); });
  });
  // The state reads ENABLED while the confirmation is still running, which is what the test waits
  // for.
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_ENABLED));
  // Feedback the torque limiter cannot judge fails the worker's next arm cycle.
  backend->set_velocity(motor(0), std::numeric_limits<float>::quiet_NaN());
  // Confirmation ends with the worker's own error wrapped in "enable confirmation ended in", then
  // rolls back to FAULT with motor(0) disabled.
  const std::string message = enabling.get();
  EXPECT_EQ(message.rfind("enable confirmation ended in ", 0), 0U) << message;
  EXPECT_NE(message.find("MIT torque limit requires finite position/velocity feedback"),
            std::string::npos)
      << message;
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_EQ(
      runtime->fault_reason().rfind("runtime enable failed: enable confirmation ended in ", 0), 0U);
  EXPECT_EQ(runtime->last_enable_report().succeeded, 0U);
  EXPECT_EQ(backend->status(motor(0)), 0);
  EXPECT_FALSE(runtime->protective_hold_active());
}

// An emergency stop asked for while the enable waits for its motors must not wait out the
// enable grace: the confirmation gives way and the stop proceeds.
TEST_F(Enable, EmergencyStopEndsARunningConfirmation) {
  // A 60 s grace and an hour-long enable delay mean the enable could only end early because of the
  // stop.
  config.enable_grace_ms = 60'000;
  add_arm(0, 2);
  create();
  runtime->connect();
  backend->set_enable_behaviour(motor(1), {std::chrono::hours(1), false, false});
  backend->set_enable_capabilities(true, false);
  auto enabling = std::async(std::launch::async, [&] {
    return thrown_message<std::runtime_error>([&] { runtime->enable(1); });
  });
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_ENABLED));
  const auto started = std::chrono::steady_clock::now();
  runtime->estop();
  // The stop must return well inside the grace, showing confirmation gives way instead of running
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(enabling.get(), "emergency stop requested");
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_TRUE(runtime->emergency_stop_latched());
  EXPECT_EQ(runtime->fault_reason(), "emergency stop requested");
  EXPECT_EQ(backend->status(motor(0)), 0);

  // The stop has run: once it is released, the next enable is not refused by it.
  backend->set_enable_behaviour(motor(1), {});
  runtime->disable();
  ASSERT_TRUE(runtime->disable_confirmed());
  SafetyRuntimeTestPeer(*runtime).release_emergency_stop();
  runtime->enable(1);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_ENABLED);
}

// After a released stop a new enable succeeds, even in a different mode (MIT after PV).
TEST_F(Enable, EnableSucceedsAfterAReleasedEmergencyStop) {
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  runtime->estop();
  runtime->disable();
  ASSERT_TRUE(runtime->disable_confirmed());
  SafetyRuntimeTestPeer(*runtime).release_emergency_stop();
  runtime->enable(TESSIMOR_CONTROL_MODE_MIT);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_ENABLED);
  EXPECT_EQ(runtime->last_enable_report().succeeded, 1U);
}

}  // namespace
}  // namespace tessimor::test
