// Motor power by role: stable roles, power batches with their rollback, and power states.
#include "runtime/runtime_motor_power.h"
#include "runtime/trajectory_fixture.h"

namespace tessimor::test {
namespace {

// Fixture for the power tests, built on TrajectoryFixture. Tests that loop over cases call
// start_over() before connect_ready() so that each case starts from a new runtime. Role "l-jointN"
// names motor(N-1) on side 0.
class MotorPower : public TrajectoryFixture {
 protected:
  /// Three left joints, connected (READY), with feedback of age 0 so that a health check after a
  /// given moment is seen as one.
  void connect_ready(std::size_t joints = 3) {
    // Side 0 gets `joints` motors. derive_stable_role gives side 0 the "l-" prefix, which is why
    // the roles below read l-joint1, l-joint2 and so on.
    add_arm(0, joints);
    create();
    configure_joints();
    // Ages are set before connect(), so the worker's first reads already find fresh feedback and
    // ns_since_fresh_feedback turns non-negative.
    for (std::size_t j = 0; j < joints; ++j) backend->set_feedback_age(motor(j), 0);
    runtime->connect();
  }
  /// Waits for a feedback-health check of the worker that started after now.
  bool wait_for_health_check() {
    // The moment is taken before polling starts. A check counts only if the fresh feedback it
    // reports, now minus `since`, falls after this moment. For example, since = 3 ms read at after
    // + 10 ms places it at after + 7 ms, so it passes. A check that ran before the call does not.
    const auto after = std::chrono::steady_clock::now();
    return wait_until([&] {
      // A negative value means no fresh feedback has been seen yet, so the predicate keeps
      // waiting.
      const std::int64_t since = runtime->health().ns_since_fresh_feedback;
      return since >= 0 &&
             std::chrono::steady_clock::now() - std::chrono::nanoseconds(since) > after;
    });
  }
};

// A "left/" or "right/" folder is dropped only when it agrees with `side`. A bare name gets "l-"
// for side 0 and "r-" for side 1. A name already prefixed is kept. A folder that disagrees with
// the side leaves the role unchanged, for example "left/joint1" with side 1.
TEST(MotorPowerValues, StableRolesDropTheSideFolder) {
  struct Case {
    const char* role;
    std::uint8_t side;
    const char* stable;
  };
  for (const Case& c : std::vector<Case>{{"left/l-joint1", 0, "l-joint1"},
                                         {"left/joint1", 0, "l-joint1"},
                                         {"l-joint1", 0, "l-joint1"},
                                         {"right/gripper", 1, "r-gripper"},
                                         {"right/r-joint7", 1, "r-joint7"},
                                         {"left/joint1", 1, "left/joint1"},
                                         {"right/joint1", 0, "right/joint1"}}) {
    EXPECT_EQ(derive_stable_role(c.role, c.side), c.stable) << c.role;
  }
  // The two flags form a two-bit number: the first is worth 2 and the second 1. So (true, true)
  // gives 3, (true, false) gives 2 and (false, false) gives 0.
  EXPECT_EQ(power_state_of(true, true), 3U);
  EXPECT_EQ(power_state_of(true, false), 2U);
  EXPECT_EQ(power_state_of(false, true), 1U);
  EXPECT_EQ(power_state_of(false, false), 0U);
}

// Each call carries exactly one problem. List problems raise invalid_argument and runtime problems
// raise runtime_error. The expected texts show which check each input reaches.
TEST_F(MotorPower, RefusalsComeInOrderAndChangeNothing) {
  add_arm(0, 3);
  create();
  configure_joints();
  using Roles = std::vector<std::string>;
  auto argument = [&](const Roles& roles) {
    return thrown_message<std::invalid_argument>(
        [&] { runtime->set_motor_power_batch(roles, true); });
  };
  auto refusal = [&](const Roles& roles, bool enable) {
    return thrown_message<std::runtime_error>(
        [&] { runtime->set_motor_power_batch(roles, enable); });
  };
  EXPECT_EQ(argument({}), "motor power batch requires at least one role");
  // Thirty-three copies of one role are reported as too many rather than as duplicates, so the
  // 32-role limit is checked before the roles are compared.
  EXPECT_EQ(argument(Roles(33, "l-joint1")), "motor power batch exceeds 32 roles");
  EXPECT_EQ(argument({"l-joint1", ""}), "motor role is empty");
  // The folder form is refused even though derive_stable_role maps it to l-joint1, so a batch
  // takes stable roles only.
  EXPECT_EQ(argument({"left/l-joint1"}), "unknown motor role: left/l-joint1");
  EXPECT_EQ(argument({"l-joint1", "l-joint1"}), "duplicate motor role: l-joint1");
  // Before connect() even a disable batch is refused, once its roles have passed the argument
  // checks.
  EXPECT_EQ(refusal({"l-joint1"}, false), "motor power batch requires a connected Runtime");

  runtime->connect();
  SafetyRuntimeTestPeer peer(*runtime);
  // The flag is set under the runtime's lock through the test peer, so the batch sees another
  // transaction in progress. It is cleared afterwards so that the next refusals can be reached.
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
  EXPECT_EQ(refusal({"l-joint1"}, false), "another Runtime hardware transaction is active");
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
  // With the second capability off, an enable batch is refused as unavailable. Both capabilities
  // are restored before the state check.
  backend->set_enable_capabilities(true, false);
  EXPECT_EQ(refusal({"l-joint1"}, true), "motor enable batch is unavailable");
  backend->set_enable_capabilities(true, true);
  // After estop() the runtime is in FAULT, so an enable batch is refused. The call counts show
  // that no refused batch reached the drive.
  runtime->estop();
  EXPECT_EQ(refusal({"l-joint1"}, true), "motor enable batch requires READY or PARTIALLY_ENABLED");
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_EQ(backend->enable_motor_calls(motor(0)), 0);
  EXPECT_EQ(backend->disable_motor_calls(motor(0)), 0);
}

TEST_F(MotorPower, AnEnableBatchHoldsTheMotorWhereItStoodInPartiallyEnabled) {
  connect_ready();
  backend->clear_batches();
  TessimorMotorPowerReport report = runtime->set_motor_power_batch({"l-joint2"}, true);
  // The value equals the sizeof(TessimorMotorPowerReport) pinned in the record layout test.
  EXPECT_EQ(report.struct_size, 11080U);
  EXPECT_EQ(report.succeeded, 1U);
  EXPECT_EQ(report.enable, 1U);
  EXPECT_EQ(report.requested_count, 1U);
  EXPECT_EQ(report.entry_count, 1U);
  EXPECT_EQ(report.changed_count, 1U);
  EXPECT_EQ(report.confirmed_count, 1U);
  EXPECT_EQ(report.failed_count, 0U);
  EXPECT_STREQ(report.message, "");
  const TessimorMotorPowerEntry& entry = report.motors[0];
  EXPECT_STREQ(entry.role, "l-joint2");
  EXPECT_EQ(entry.can_id, 2U);
  EXPECT_EQ(entry.changed, 1U);
  EXPECT_EQ(entry.feedback_valid, 1U);
  EXPECT_EQ(entry.feedback_fresh, 1U);
  EXPECT_EQ(entry.status, 1U);
  EXPECT_EQ(entry.confirmed, 1U);
  EXPECT_STREQ(entry.message, "");
  // With one of three motors on, the runtime is PARTIALLY_ENABLED and disable is no longer
  // confirmed.
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED);
  EXPECT_FALSE(runtime->disable_confirmed());
  // The enable sends one PV batch of one command. It holds motor(1) at 0.1, where it stood, at
  // config.hold_velocity.
  const auto batches = backend->batches();
  ASSERT_EQ(batches.size(), 1U);
  ASSERT_EQ(batches[0].pv.size(), 1U);
  EXPECT_EQ(batches[0].pv[0].motor, motor(1));
  EXPECT_FLOAT_EQ(batches[0].pv[0].position, 0.1F);
  EXPECT_FLOAT_EQ(batches[0].pv[0].velocity, config.hold_velocity);

  // The motors left off are no trouble to the worker's checks.
  ASSERT_TRUE(wait_for_health_check());
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED);
  EXPECT_EQ(runtime->health().motors_with_issues, 0U);

  // An enabled motor is held and confirmed again, but not enabled again.
  report = runtime->set_motor_power_batch({"l-joint2", "l-joint3"}, true);
  // l-joint2 is already on, so its entry is confirmed but not changed, and changed_count counts
  // only l-joint3. enable_motor_calls for motor(1) stays 1, from the first batch.
  EXPECT_EQ(report.succeeded, 1U);
  EXPECT_EQ(report.changed_count, 1U);
  EXPECT_EQ(report.motors[0].changed, 0U);
  EXPECT_EQ(report.motors[0].confirmed, 1U);
  EXPECT_EQ(report.motors[1].changed, 1U);
  EXPECT_EQ(backend->enable_motor_calls(motor(1)), 1);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED);
}

// l-joint2's enable is refused, so l-joint1, enabled by the same batch, is disabled again. The
// runtime returns to READY if that disable is confirmed. If not, it latches a fault whose reason
// is the batch message.
TEST_F(MotorPower, AFailedEnableIsRolledBack) {
  struct Case {
    const char* name;
    bool rollback_sticks;
    std::uint32_t state;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"confirmed", false, TESSIMOR_RUNTIME_STATE_READY, "l-joint2: enable refused"},
           {"not confirmed", true, TESSIMOR_RUNTIME_STATE_FAULT,
            "l-joint2: enable refused; enable rollback was not confirmed"}}) {
    SCOPED_TRACE(c.name);
    start_over();
    connect_ready();
    // This behaviour makes motor(1)'s enable fail, which gives the "l-joint2: enable refused"
    // text. The behaviour on motor(0) below makes its disable fail to take.
    backend->set_enable_behaviour(motor(1), {std::chrono::nanoseconds(0), false, true, 0});
    if (c.rollback_sticks) {
      backend->set_disable_behaviour(motor(0), {std::chrono::nanoseconds(0), true, false, 0});
    }
    const TessimorMotorPowerReport report =
        runtime->set_motor_power_batch({"l-joint1", "l-joint2"}, true);
    EXPECT_EQ(report.succeeded, 0U);
    EXPECT_EQ(report.rollback_attempted, 1U);
    EXPECT_EQ(report.rollback_confirmed, c.rollback_sticks ? 0U : 1U);
    EXPECT_STREQ(report.message, c.message);
    // Only l-joint1 had changed before the refusal. Both entries count as failed and rolled back,
    // and both carry the batch message.
    EXPECT_EQ(report.changed_count, 1U);
    EXPECT_EQ(report.failed_count, 2U);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(report.motors[i].rolled_back, 1U);
      EXPECT_EQ(report.motors[i].confirmed, 0U);
      EXPECT_STREQ(report.motors[i].message, c.message);
    }
    EXPECT_EQ(runtime->state(), c.state);
    EXPECT_EQ(runtime->fault_latched(), c.rollback_sticks);
    if (c.rollback_sticks) {
      EXPECT_EQ(runtime->fault_reason(), c.message);
    }
  }
}

// The end state depends on where the batch started. A batch from READY, or one that turns off the
// only motor on, ends in READY. Turning off one of several running motors ends in
// PARTIALLY_ENABLED, with disable unconfirmed because others stay on. SAFE_STOP and FAULT keep
// their state.
TEST_F(MotorPower, ADisableBatchEndsByItsStartState) {
  struct Case {
    const char* name;
    std::function<void(MotorPower&)> reach;
    std::vector<std::string> roles;
    std::uint32_t end_state;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"ready", [](MotorPower&) {}, {"l-joint1"}, TESSIMOR_RUNTIME_STATE_READY, true},
      {"partially enabled, last motor",
       [](MotorPower& t) { ASSERT_TRUE(t.power({"l-joint3"}, true)); },
       {"l-joint3"},
       TESSIMOR_RUNTIME_STATE_READY,
       true},
      {"running, one motor",
       [](MotorPower& t) {
         t.runtime->enable(TESSIMOR_CONTROL_MODE_PV);
         t.run(TESSIMOR_CONTROL_MODE_PV);
       },
       {"l-joint1"},
       TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED,
       false},
      {"safe stop, every motor",
       [](MotorPower& t) {
         t.runtime->enable(TESSIMOR_CONTROL_MODE_PV);
         ASSERT_TRUE(t.wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP));
       },
       {"l-joint1", "l-joint2", "l-joint3"},
       TESSIMOR_RUNTIME_STATE_SAFE_STOP,
       true},
      {"fault after an emergency stop",
       [](MotorPower& t) {
         t.runtime->enable(TESSIMOR_CONTROL_MODE_PV);
         t.run(TESSIMOR_CONTROL_MODE_PV);
         t.runtime->estop();
       },
       {"l-joint1", "l-joint2", "l-joint3"},
       TESSIMOR_RUNTIME_STATE_FAULT,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // Only the safe-stop case lets its enable grace run out.
    config.enable_grace_ms = std::string(c.name).rfind("safe", 0) == 0 ? 50 : 5000;
    connect_ready();
    c.reach(*this);
    const TessimorMotorPowerReport report = runtime->set_motor_power_batch(c.roles, false);
    EXPECT_EQ(report.succeeded, 1U) << report.message;
    // Each requested role is confirmed off.
    EXPECT_EQ(report.confirmed_count, c.roles.size());
    EXPECT_EQ(runtime->state(), c.end_state);
    EXPECT_EQ(runtime->disable_confirmed(), c.confirmed);
    // Powered-off motors get no command from any source, the protective hold included.
    backend->clear_batches();
    ASSERT_TRUE(wait_for_health_check());
    for (const auto& batch : backend->batches()) {
      for (const auto& command : batch.pv) EXPECT_NE(command.motor, motor(0));
    }
  }
}

// The motors are turned off, but the barrier after them fails. So the report fails with
// changed_count 2 and confirmed_count 0, while l-joint3 keeps the runtime PARTIALLY_ENABLED.
TEST_F(MotorPower, ADisableBarrierFailureFailsTheBatchThoughTheMotorsAreOff) {
  struct Case {
    const char* name;
    std::function<void(MotorPower&)> break_barrier;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"queue drain", [](MotorPower& t) { t.backend->set_barrier_failure(true); },
       "motor disable queue barrier failed: barrier failed"},
      // The preflight passes; both feedback markers of the barrier fail with the side's text.
      {"feedback marker",
       [](MotorPower& t) {
         // The code 5 and the text "quiet" given here reappear in the expected message.
         t.backend->fail_feedback_requests(t.side_context(0), 1, 2, 5, "quiet");
       },
       "motor disable queue barrier failed: CH0 feedback code=5, expected=3, received=3, "
       "missing=0: quiet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    connect_ready();
    runtime->enable(TESSIMOR_CONTROL_MODE_PV);
    run(TESSIMOR_CONTROL_MODE_PV);
    c.break_barrier(*this);
    const TessimorMotorPowerReport report =
        runtime->set_motor_power_batch({"l-joint1", "l-joint2"}, false);
    EXPECT_EQ(report.succeeded, 0U);
    EXPECT_STREQ(report.message, c.message);
    EXPECT_EQ(report.changed_count, 2U);
    EXPECT_EQ(report.confirmed_count, 0U);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(report.motors[i].status, 0U);
      EXPECT_EQ(report.motors[i].confirmed, 0U);
      EXPECT_STREQ(report.motors[i].message, report.message);
    }
    // A failed disable batch does not fault the runtime.
    EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED);
    EXPECT_FALSE(runtime->fault_latched());
  }
}

// An accepted batch cancels both the running and the queued motion, and the message names enable
// or disable. A batch refused for the unknown role l-joint9 leaves the running motion running.
TEST_F(MotorPower, EveryAcceptedBatchCancelsTheMotions) {
  struct Case {
    bool enable;
    const char* message;
  };
  for (const Case& c : {Case{true, "trajectory cancelled by motor enable"},
                        Case{false, "trajectory cancelled by motor disable"}}) {
    SCOPED_TRACE(c.message);
    start_over();
    connect_ready();
    ASSERT_TRUE(power({"l-joint1", "l-joint2"}, true));
    const std::uint64_t running = start(move_by(TESSIMOR_CONTROL_MODE_PV, 1, 0.05F, 5.0));
    // The extra true argument starts this motion queued behind the running one.
    const std::uint64_t queued = start(move_by(TESSIMOR_CONTROL_MODE_PV, 1, 0.05F, 5.0), true);
    // A refused batch cancels nothing.
    EXPECT_THROW(runtime->set_motor_power_batch({"l-joint9"}, c.enable), std::invalid_argument);
    EXPECT_EQ(motion_state(running), TESSIMOR_MOTION_STATE_RUNNING);
    runtime->set_motor_power_batch({"l-joint2"}, c.enable);
    const TessimorMotionStatus status = runtime->motion_status(running);
    EXPECT_EQ(status.state, TESSIMOR_MOTION_STATE_CANCELLED);
    EXPECT_STREQ(status.message, c.message);
    EXPECT_EQ(motion_state(queued), TESSIMOR_MOTION_STATE_CANCELLED);
  }
}

// The empty role asks for the state of all motors together, in the codes of power_state_of. 1
// means all off, 3 means some on and some off, and 0 means undetermined. A single role gets 2 when
// on and 1 when off. set_motor_power returns the new state of its role.
TEST_F(MotorPower, SingleRoleOperationsAndPowerStates) {
  connect_ready();
  EXPECT_EQ(runtime->motor_power_state(""), 1U);
  EXPECT_EQ(runtime->set_motor_power("l-joint1", true), 2U);
  EXPECT_EQ(runtime->motor_power_state("l-joint1"), 2U);
  EXPECT_EQ(runtime->motor_power_state(""), 3U);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED);
  backend->set_enable_behaviour(motor(1), {std::chrono::nanoseconds(0), false, true, 0});
  // A refused single-role enable throws runtime_error carrying the entry's message.
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->set_motor_power("l-joint2", true); }),
            "l-joint2: enable refused");
  EXPECT_EQ(runtime->set_motor_power("l-joint1", false), 1U);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  // A drive fault makes the power state undetermined.
  runtime->estop();
  // Status 2 on motor(2) after the estop makes the combined state 0, while l-joint1 alone still
  // reads off.
  backend->set_status(motor(2), 2);
  EXPECT_EQ(runtime->motor_power_state(""), 0U);
  EXPECT_EQ(runtime->motor_power_state("l-joint1"), 1U);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
}

}  // namespace
}  // namespace tessimor::test
