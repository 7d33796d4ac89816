// Recover: back to READY through a calibrated-zero return, or FAULT with the failed phase.
#include <future>
#include <limits>

#include "runtime/runtime_fixture.h"
#include "runtime/runtime_recover.h"

namespace tessimor::test {
namespace {

// Fixture for the recover tests: `prepare` builds and optionally connects a three-joint left arm,
// `recover_async` lets a test change the backend while recover is still blocking, and
// `expect_all_disabled` checks that every motor ends with status 0.
class Recover : public RuntimeFixture {
 protected:
  /// Three left joints at 0, 0.1 and 0.2 rad with their joint configurations, the clear-fault and
  /// mode actions offered; connected unless `connect` is false.
  void prepare(bool connect = true) {
    add_arm(0, 3);
    create();
    // Joint configurations are required here: without them recover fails when it submits the
    // calibrated-zero return (see WithoutJointConfigurationsTheZeroReturnCannotBeSubmitted).
    configure_joints();
    // The failure cases show what the flags control: clearing the first one makes the native
    // clear-fault callback unavailable, and clearing the third removes native mode configuration.
    backend->set_maintenance_capabilities(true, false, true, false);
    // Leaving the runtime disconnected lets a test check that recover connects it first.
    if (connect) runtime->connect();
  }
  /// Runs recover on a thread of its own; the future gives the text it threw.
  std::future<std::string> recover_async() {
    // std::launch::async forces a separate thread, so the test thread can wait for RUNNING and
    // inject a failure while recover blocks; `get` on the future waits for recover to finish.
    return std::async(std::launch::async, [this] {
      return thrown_message<std::runtime_error>([this] { runtime->recover(); });
    });
  }
  void expect_all_disabled() {
    // Streaming `j` names the motor index that failed the check.
    for (std::size_t j = 0; j < descriptors.size(); ++j) {
      EXPECT_EQ(backend->status(motor(j)), 0U) << j;
    }
  }
};

// These values fit first argument divided by second plus 3 s, kept between a 5 s floor and a 120 s
// cap: 1.0/0.25 = 4 s gives 7 s and 2.0/0.25 = 8 s gives 11 s, while 0.25/0.25 = 1 s gives 4 s and
// is raised to 5 s; 40/0.25 = 160 s is cut to 120 s, and a zero second argument also gives 120 s.
TEST(RecoverValues, ZeroReturnTimeoutBounds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(zero_return_timeout(1.0F, 0.25F), milliseconds(7'000));
  EXPECT_EQ(zero_return_timeout(0.25F, 0.25F), milliseconds(5'000));
  EXPECT_EQ(zero_return_timeout(0.0F, 0.25F), milliseconds(5'000));
  EXPECT_EQ(zero_return_timeout(40.0F, 0.25F), milliseconds(120'000));
  EXPECT_EQ(zero_return_timeout(1.0F, 0.0F), milliseconds(120'000));
  EXPECT_EQ(zero_return_timeout(2.0F, 0.25F), milliseconds(11'000));
}

TEST_F(Recover, AnEmergencyStoppedRuntimeReturnsToZeroAndEndsReady) {
  struct Case {
    std::uint32_t mode;
    std::uint32_t native_mode;
  };
  // Each control mode is paired with the native mode that motor 2 must report after recover.
  for (const Case& c : {Case{TESSIMOR_CONTROL_MODE_PV, 2}, Case{TESSIMOR_CONTROL_MODE_MIT, 1}}) {
    SCOPED_TRACE(c.mode);
    // A fresh backend and runtime for each case, so no state carries over from the previous mode.
    start_over();
    prepare();
    runtime->enable(c.mode);
    run(c.mode);
    // The emergency stop together with a motor marked faulted must leave the runtime in FAULT
    // before recover runs.
    runtime->estop();
    runtime->mark_motor_faulted(motor(1));
    ASSERT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);

    runtime->recover();
    EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
    EXPECT_FALSE(runtime->emergency_stop_latched());
    EXPECT_FALSE(runtime->fault_latched());
    EXPECT_TRUE(runtime->disable_confirmed());
    EXPECT_EQ(runtime->fault_reason(), "");
    // Joint2 was marked faulted above; recover must report it present again.
    EXPECT_EQ(runtime->motor_presence("left/l-joint2"), TESSIMOR_PRESENCE_PRESENT);
    // The joints start at 0, 0.1 and 0.2 rad, so joints 1 and 2 must actually move to within 0.02
    // rad of zero.
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(backend->position(motor(j)), 0.0F, 0.02F);
    expect_all_disabled();
    // The mode that was enabled before the stop is configured again after recover.
    EXPECT_EQ(backend->native_mode(motor(2)), c.native_mode);
    const OperationResult result = runtime->last_operation_result();
    EXPECT_EQ(result.operation, TESSIMOR_OPERATION_RECOVER);
    EXPECT_EQ(result.code, 0);
    // The runtime can be enabled again at once.
    runtime->enable(c.mode);
    EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_ENABLED);
  }
}

TEST_F(Recover, ADisconnectedRuntimeIsConnectedFirst) {
  prepare(false);
  runtime->recover();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  // The 0.2 rad joint reaching zero shows the calibrated-zero return also ran after the implicit
  // connect.
  EXPECT_NEAR(backend->position(motor(2)), 0.0F, 0.02F);
}

TEST_F(Recover, ARefusalChangesNothingButTheResult) {
  prepare();
  SafetyRuntimeTestPeer peer(*runtime);
  // Sets the flag with both runtime mutexes held, as if another hardware transaction were in
  // progress.
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->recover(); }),
            "recover cannot overlap another hardware transaction");
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
  // The refused recover left the state unchanged.
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  runtime->disconnect();
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->recover(); }),
            "recover cannot use a terminally disconnected Runtime");
  const OperationResult result = runtime->last_operation_result();
  // Code 2 is only a result record: the state below stays DISCONNECTED and is not changed to
  // FAULT.
  EXPECT_EQ(result.code, 2);
  EXPECT_EQ(result.message, "recover cannot use a terminally disconnected Runtime");
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_DISCONNECTED);
}

TEST_F(Recover, AFailedPhaseEndsInFaultWithTheMotorsDisabled) {
  struct Case {
    const char* phase;
    std::function<void(Recover&)> arrange;
    int code;
    std::string reason;
    std::vector<std::string> details;
  };
  const std::vector<std::string> all{"left/l-joint1", "left/l-joint2", "left/l-joint3"};
  // Each case breaks one phase. The expected codes are 8 for a refused disable or timeout, 9 for a
  // missing native callback, 7 for a native failure, enable failure or submit failure, 3 for
  // transport health and 4 for feedback health.
  const std::vector<Case> cases = {
      {"initial disable",
       [](Recover& t) {
         t.runtime->enable(TESSIMOR_CONTROL_MODE_PV);
         // The expected reason shows this behaviour makes motor 1 refuse to disable.
         t.backend->set_disable_behaviour(t.motor(1),
                                          {std::chrono::nanoseconds(0), false, true, 0});
       },
       8, "CH0/left/l-joint2: disable refused", all},
      {"clear recoverable faults",
       [](Recover& t) { t.backend->set_maintenance_capabilities(false, false, true, false); }, 9,
       "native clear-fault callback is unavailable", all},
      {"clear recoverable faults",
       [](Recover& t) { t.backend->set_native_failure(t.motor(1), "no answer"); },
       7,
       "left/l-joint2: no answer",
       {"left/l-joint2"}},
      {"dual-arm health validation",
       [](Recover& t) {
         TessimorDriverTransportHealth health{};
         health.open = 1;
         // Only `open` is set and every other health field stays zero, which is enough to fail the
         // transport check.
         t.backend->set_transport_health(t.side_context(0), health);
       },
       3, "CH0 transport unhealthy", all},
      {"dual-arm health validation",
       [](Recover& t) {
         // A NaN velocity on joint3 fails the finite-feedback check; the message quotes joint3's
         // 0.2 rad position.
         t.backend->set_velocity(t.motor(2), std::numeric_limits<float>::quiet_NaN());
       },
       4,
       "CH0 feedback unhealthy: CH0/left/l-joint3 (CAN ID 3): motor feedback is not finite; "
       "actual={position=0.2, velocity=nan, torque=0}; threshold=all feedback values finite",
       {"left/l-joint3"}},
      {"configure control mode",
       [](Recover& t) { t.backend->set_maintenance_capabilities(true, false, false, false); },
       9,
       "the Runtime was created without native mode configuration callbacks",
       {}},
      {"enable for zero return",
       [](Recover& t) { t.backend->set_enable_all_failure(t.side_context(0), "bus off"); }, 7,
       "CH0 enable failed: bus off", all},
      {"calibrated-zero return",
       [](Recover& t) { t.backend->set_motion_model(false); },
       8,
       "timed out waiting for all arm joints to reach calibrated zero",
       {"left/l-joint2", "left/l-joint3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + std::to_string(c.code));
    start_over();
    prepare();
    c.arrange(*this);
    const std::string expected = "recover failed during " + std::string(c.phase) + ": " + c.reason;
    const std::string thrown = thrown_message<std::runtime_error>([&] { runtime->recover(); });
    // Only the prefix is compared, so any text after the reason is not checked.
    EXPECT_EQ(thrown.substr(0, expected.size()), expected);
    EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
    EXPECT_TRUE(runtime->fault_latched());
    // The fault reason holds the whole thrown text, not only the reason.
    EXPECT_EQ(runtime->fault_reason(), thrown);
    const OperationResult result = runtime->last_operation_result();
    EXPECT_EQ(result.operation, TESSIMOR_OPERATION_RECOVER);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, thrown);
    // An empty list skips the check, so the "configure control mode" case does not check details.
    if (!c.details.empty()) {
      EXPECT_EQ(result.details, c.details);
    }
    // In the initial disable case motor 1 refused to disable, so not every status can be 0.
    if (std::string(c.phase) != "initial disable") expect_all_disabled();
  }
}

TEST_F(Recover, WithoutJointConfigurationsTheZeroReturnCannotBeSubmitted) {
  add_arm(0, 2);
  create();
  backend->set_maintenance_capabilities(true, false, true, false);
  runtime->connect();
  const std::string thrown = thrown_message<std::runtime_error>([&] { runtime->recover(); });
  // With no velocity configuration the return cannot be scaled, so recover fails at the submit
  // phase.
  EXPECT_EQ(thrown,
            "recover failed during submit calibrated-zero return: ordinary speed scaling requires "
            "joint velocity configuration");
  const OperationResult result = runtime->last_operation_result();
  EXPECT_EQ(result.code, 7);
  EXPECT_EQ(result.details, (std::vector<std::string>{"left/l-joint1", "left/l-joint2"}));
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  // Motor 0 is still disabled after the failed submit.
  EXPECT_EQ(backend->status(motor(0)), 0U);
}

TEST_F(Recover, AFailedConnectEndsInFault) {
  prepare(false);
  // Feedback code 5 on side 0 makes connect's initial feedback transaction fail.
  backend->set_feedback_code(side_context(0), 5, "quiet");
  const std::string thrown = thrown_message<std::runtime_error>([&] { runtime->recover(); });
  const std::string expected =
      "recover failed during connect: connect initial feedback transaction failed: CH0 feedback "
      "code=5";
  EXPECT_EQ(thrown.substr(0, expected.size()), expected);
  // Without feedback the fallback disable cannot be confirmed either.
  EXPECT_NE(thrown.find("; fallback disable failed: "), std::string::npos);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  // The disable could not be confirmed without feedback, unlike the other failure paths.
  EXPECT_FALSE(runtime->disable_confirmed());
  const OperationResult result = runtime->last_operation_result();
  EXPECT_EQ(result.code, 4);
  // All three joints are listed as details.
  EXPECT_EQ(result.details.size(), 3U);
}

TEST_F(Recover, FailuresAfterTheZeroReturnStartedEndInFault) {
  struct Case {
    const char* phase;
    std::function<void(Recover&)> fail;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"calibrated-zero return feedback",
       [](Recover& t) { t.backend->set_feedback_code(t.side_context(0), 5, "quiet"); }, 4,
       "CH0 feedback code=5, expected=3, received=3, missing=0: quiet"},
      {"final whole-product disable",
       [](Recover& t) {
         // Armed while the return is running; it takes effect at the final disable, after the arms
         // reach zero.
         t.backend->set_disable_behaviour(t.motor(1),
                                          {std::chrono::nanoseconds(0), false, true, 0});
       },
       8, "CH0/left/l-joint2: disable refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    start_over();
    prepare();
    auto recovering = recover_async();
    // The return from 0.2 rad at 0.25 rad/s takes 0.8 s: time to break something.
    ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_RUNNING));
    c.fail(*this);
    const std::string thrown = recovering.get();
    const std::string expected = "recover failed during " + std::string(c.phase) + ": " + c.reason;
    EXPECT_EQ(thrown.substr(0, expected.size()), expected);
    EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
    EXPECT_TRUE(runtime->fault_latched());
    EXPECT_EQ(runtime->last_operation_result().code, c.code);
  }
}

TEST_F(Recover, AWorkerSafetyStopEndsTheZeroReturnWithItsReason) {
  prepare();
  // The arms never reach zero, so the return is still running when the feedback delay is injected.
  backend->set_motion_model(false);
  auto recovering = recover_async();
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_RUNNING));
  // Sustained delay: the worker degrades, and recover stops at its next poll.
  backend->set_feedback_age(motor(2), 150'000'000);
  const std::string thrown = recovering.get();
  const std::string expected =
      "recover failed during calibrated-zero return: sustained feedback delay: CH0 feedback "
      "unhealthy: CH0/left/l-joint3";
  EXPECT_EQ(thrown.substr(0, expected.size()), expected);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  // The worker's stop reason appears in the recover message, and safety_reason stays empty.
  EXPECT_EQ(runtime->safety_reason(), "");
  EXPECT_EQ(runtime->last_operation_result().details,
            (std::vector<std::string>{"left/l-joint1", "left/l-joint2", "left/l-joint3"}));
}

TEST_F(Recover, AnEmergencyStopEndsTheZeroReturnAndThenRuns) {
  prepare();
  // The arms never get there, so the return lasts until the stop.
  backend->set_motion_model(false);
  auto recovering = recover_async();
  // RUNNING: the zero return is being sent.
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_RUNNING));
  // An emergency stop from the test thread while recover blocks in the zero return.
  runtime->estop();
  EXPECT_EQ(recovering.get(),
            "recover failed during calibrated-zero return: emergency stop requested");
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_TRUE(runtime->emergency_stop_latched());
  EXPECT_EQ(runtime->fault_reason(), "emergency stop requested");
  // Even after the stop interrupts the return, the disable is confirmed and every motor ends
  // disabled.
  EXPECT_TRUE(runtime->disable_confirmed());
  expect_all_disabled();
}

}  // namespace
}  // namespace tessimor::test
