// The health record hosts poll.
#include <cstring>

#include "runtime/runtime_fixture.h"
#include "runtime/runtime_health_record.h"

namespace tessimor::test {
namespace {

using HealthRecord = RuntimeFixture;

// Before connect, every elapsed-time field reads -1, meaning "has not happened yet"; 0 would claim
// it happened just now. The expected motor count of 3 covers the two arm joints and the described
// gripper, since grippers also sit in the runtime's motor list.
TEST_F(HealthRecord, ANewRuntimeReportsNothingYet) {
  add_arm(0, 2);
  add_described_gripper(0, "left/gripper", 8);
  create();
  const TessimorRuntimeHealth health = runtime->health();
  // Pins the byte size of the record hosts poll, so any added, removed or resized field fails here
  // before a host reads a mismatched layout.
  EXPECT_EQ(health.struct_size, 13544U);
  EXPECT_EQ(health.state, TESSIMOR_RUNTIME_STATE_DISCONNECTED);
  EXPECT_EQ(health.ns_since_command, -1);
  EXPECT_EQ(health.ns_since_fresh_feedback, -1);
  for (const TessimorSideHealth& side : health.sides) {
    EXPECT_EQ(side.connected, 0U);
    EXPECT_EQ(side.oldest_feedback_age_ns, -1);
    EXPECT_EQ(side.ns_since_send, -1);
    EXPECT_EQ(side.ns_since_receive, -1);
  }
  // A disconnected runtime is not speed-limited, matching the per-state table checked in the last
  // test.
  EXPECT_FLOAT_EQ(health.speed_factor, 1.0F);
  EXPECT_EQ(health.motor_count, 3U);
  EXPECT_EQ(health.motors_with_issues, 0U);
  ASSERT_EQ(health.gripper_count, 1U);
  // Not connected: the gripper control's own age, not the backend's.
  EXPECT_EQ(health.grippers[0].feedback_age_ns, 0);
  EXPECT_STREQ(health.grippers[0].role, "left/gripper");

  runtime->connect();
  // Once connected, the gripper's age comes from the backend, whose feedback in this fixture is
  // 1'000'000 ns (1 ms) old.
  EXPECT_EQ(runtime->health().grippers[0].feedback_age_ns, 1'000'000);
}

// Degraded and safe stop both limit speed, with factors 0.25 and 0. A fault after an emergency
// stop is not speed-limited and keeps factor 1.0, yet still reports the protective hold.
TEST_F(HealthRecord, SpeedLimitationAndHoldFollowTheState) {
  struct Case {
    const char* name;
    std::uint32_t state;
    // Drives a freshly enabled runtime toward the case's state. The safe-stop case does nothing
    // here and relies on its short enable grace.
    std::function<void(RuntimeHarness&)> reach;
    std::uint32_t hold;
    float speed_factor;
  };
  const std::vector<Case> cases = {
      {"degraded", TESSIMOR_RUNTIME_STATE_DEGRADED,
       [](RuntimeHarness& h) {
         h.run(TESSIMOR_CONTROL_MODE_PV);
         // A 150 ms feedback age on one motor is past the 100 ms maximum age, so the worker starts
         // counting misses and degrades after the 20th.
         h.backend->set_feedback_age(h.motor(1), 150'000'000);
       },
       0, 0.25F},
      {"safe stop", TESSIMOR_RUNTIME_STATE_SAFE_STOP, [](RuntimeHarness&) {}, 1, 0.0F},
      {"fault after an emergency stop", TESSIMOR_RUNTIME_STATE_FAULT,
       [](RuntimeHarness& h) {
         h.run(TESSIMOR_CONTROL_MODE_PV);
         h.runtime->estop();
       },
       1, 1.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own runtime and config, so the fixture is reset before the config is
    // changed.
    start_over();
    // Sustained delay degrades after 20 misses and safe-stops only after 60: time to look.
    config.failure_threshold = 20;
    // Only the safe-stop case gets 50 ms. Its reach step is empty, so the short grace alone must
    // bring it to safe stop, while 5000 ms keeps the other cases from drifting there first.
    config.enable_grace_ms = c.state == TESSIMOR_RUNTIME_STATE_SAFE_STOP ? 50 : 5000;
    add_arm(0, 2);
    create_enabled(TESSIMOR_CONTROL_MODE_PV);
    c.reach(*this);
    // The worker thread makes the transition, so the test polls for the state rather than reading
    // it once.
    ASSERT_TRUE(wait_for_state(c.state));
    const TessimorRuntimeHealth health = runtime->health();
    ASSERT_EQ(health.state, c.state);
    EXPECT_EQ(health.degraded, c.state == TESSIMOR_RUNTIME_STATE_DEGRADED ? 1U : 0U);
    EXPECT_EQ(health.safe_stop, c.state == TESSIMOR_RUNTIME_STATE_SAFE_STOP ? 1U : 0U);
    EXPECT_EQ(health.speed_limited, c.state != TESSIMOR_RUNTIME_STATE_FAULT ? 1U : 0U);
    EXPECT_FLOAT_EQ(health.speed_factor, c.speed_factor);
    EXPECT_EQ(health.protective_hold_active, c.hold);
    // The record's text fields must match the runtime's own reason strings character for
    // character.
    EXPECT_STREQ(health.safety_reason, runtime->safety_reason().c_str());
    EXPECT_STREQ(health.fault_reason, runtime->fault_reason().c_str());
    if (c.state == TESSIMOR_RUNTIME_STATE_FAULT) {
      EXPECT_STREQ(health.fault_reason, "emergency stop requested");
      // An emergency stop sets only the fault reason and leaves the safety reason empty.
      EXPECT_STREQ(health.safety_reason, "");
    }
  }
}

TEST_F(HealthRecord, ADisabledMotorIsAnIssueOnlyWhereMotorsShouldBePowered) {
  add_arm(0, 3);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  // Powered off by role: no issue.
  ASSERT_TRUE(power({"l-joint2"}, false));
  // Switching one role off on purpose leaves the runtime partially enabled instead of faulting.
  ASSERT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED);
  TessimorRuntimeHealth health = runtime->health();
  // Status 0 is off, but the runtime asked for it, so no issue bits are set and the motor is not
  // counted.
  EXPECT_EQ(health.motors[1].status, 0U);
  EXPECT_EQ(health.motors[1].issues, 0U);
  EXPECT_EQ(health.motors_with_issues, 0U);

  // Disabled behind the runtime's back: the worker is held still so that it does not fault first.
  SafetyRuntimeTestPeer peer(*runtime);
  // Under the runtime lock, setting hardware_transition pauses the worker's own health checks.
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
  backend->set_status(motor(2), 0);
  health = runtime->health();
  // The same status 0 now becomes an issue (bit 0x20), because the runtime still expects this
  // motor to be powered.
  EXPECT_EQ(health.motors[2].issues, 0x20U);
  EXPECT_EQ(health.motors_with_issues, 1U);
  // A single affected motor gives scope 1, the same value classify_feedback_issue_scope returns
  // for one flagged entry.
  EXPECT_EQ(health.feedback_issue_scope, 1U);
  // Powered again before the worker resumes, whose health check would otherwise latch a fault.
  backend->set_status(motor(2), 1);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });

  // READY and FAULT expect nothing powered.
  runtime->disable();
  health = runtime->health();
  EXPECT_EQ(health.state, TESSIMOR_RUNTIME_STATE_READY);
  EXPECT_EQ(health.motors_with_issues, 0U);
  // An emergency stop from READY goes to FAULT, where nothing is expected to be powered, so the
  // off motors raise no issue.
  runtime->estop();
  health = runtime->health();
  EXPECT_EQ(health.state, TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_EQ(health.motors_with_issues, 0U);
}

// Text fields keep 511 characters plus the terminator, so a 600-character message is truncated,
// not rejected.
TEST_F(HealthRecord, LongTextsAreCutAtTheirFieldSize) {
  add_arm(0, 1);
  create();
  const std::string message(600, 'x');
  // A failed operation (code 1) also sets the fault reason, prefixed with "move linear failed: ".
  // That prefix is 20 characters, leaving 491 of the message's x's in fault_reason.
  runtime->record_operation_result(TESSIMOR_OPERATION_MOVE_LINEAR, 1, message, {"l-joint1"});
  const TessimorRuntimeHealth health = runtime->health();
  ASSERT_EQ(std::strlen(health.fault_reason), 511U);
  EXPECT_EQ(std::string(health.fault_reason), ("move linear failed: " + message).substr(0, 511));
  EXPECT_EQ(std::strlen(health.last_result_message), 511U);
  EXPECT_EQ(health.last_operation, TESSIMOR_OPERATION_MOVE_LINEAR);
  EXPECT_EQ(health.last_result_code, 1);
  ASSERT_EQ(health.last_result_detail_count, 1U);
  EXPECT_STREQ(health.last_result_details[0], "l-joint1");
}

// The record has room for two gripper entries. The third gripper, added last, is left out even
// though it is valid.
TEST_F(HealthRecord, OnlyTheFirstTwoGrippersAreReported) {
  add_arm(0, 1);
  add_described_gripper(0, "left/gripper", 8);
  add_described_gripper(1, "right/gripper", 8);
  add_described_gripper(1, "right/spare-gripper", 9);
  create();
  const TessimorRuntimeHealth health = runtime->health();
  ASSERT_EQ(health.gripper_count, 2U);
  EXPECT_STREQ(health.grippers[0].role, "left/gripper");
  EXPECT_EQ(health.grippers[0].side, 0U);
  EXPECT_STREQ(health.grippers[1].role, "right/gripper");
  EXPECT_EQ(health.grippers[1].side, 1U);
  EXPECT_EQ(health.grippers[1].valid, 1U);
}

// What the health record takes from the gripper state that the gripper control keeps.
TEST_F(HealthRecord, GripperEntriesFollowTheGripperState) {
  // The gripper is added before the arm, so it is motors()[0] below.
  add_described_gripper(0, "left/gripper", 8);
  add_arm(0, 1);
  create();
  SafetyRuntimeTestPeer peer(*runtime);
  // Writes the gripper state under the runtime lock, the same state the gripper control keeps, so
  // health() reads it as is.
  peer.locked([&](SafetyRuntime&) {
    MotorRecord& gripper = peer.motors()[0];
    gripper.gripper_state = kGripperHolding;
    gripper.target_opening = 900.0F;
    gripper.gripper_feedback_valid = true;
    gripper.gripper_feedback_position = 0.25F;
    gripper.feedback_torque = 0.7F;
    gripper.grasp_detected = true;
    gripper.grasp_hold_valid = true;
    gripper.grasp_hold_position = 0.3F;
    gripper.reference_position = 0.9F;
    gripper.gripper_error = "stalled";
  });
  TessimorGripperHealth entry = runtime->health().grippers[0];
  EXPECT_EQ(entry.state, kGripperHolding);
  EXPECT_FLOAT_EQ(entry.opening, 250.0F);  // from the feedback position, not the target
  EXPECT_FLOAT_EQ(entry.position, 0.25F);
  EXPECT_FLOAT_EQ(entry.torque, 0.7F);
  EXPECT_EQ(entry.grasp_detected, 1U);
  EXPECT_EQ(entry.reference_valid, 1U);
  // While the grasp hold is valid, the reference is the hold position 0.3, not reference_position
  // 0.9.
  EXPECT_FLOAT_EQ(entry.reference_position, 0.3F);
  EXPECT_STREQ(entry.error, "stalled");

  peer.locked([&](SafetyRuntime&) {
    MotorRecord& gripper = peer.motors()[0];
    gripper.gripper_feedback_valid = false;
    gripper.grasp_hold_valid = false;
    gripper.gripper_active = false;
  });
  entry = runtime->health().grippers[0];
  // Without valid feedback, the opening falls back to the target opening of 900.
  EXPECT_FLOAT_EQ(entry.opening, 900.0F);
  EXPECT_EQ(entry.reference_valid, 0U);
  // Without a valid hold, the reference is reported as invalid but still carries
  // reference_position.
  EXPECT_FLOAT_EQ(entry.reference_position, 0.9F);
}

// A gripper added with add_gripper gets the role "left/l-gripper" and follows the one arm joint in
// the motor list.
TEST_F(HealthRecord, AnEnabledProductGripperReportsItsFeedback) {
  add_arm(0, 1);
  add_gripper(0, 1.0F);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  const TessimorRuntimeHealth health = runtime->health();
  ASSERT_EQ(health.gripper_count, 1U);
  const TessimorGripperHealth& entry = health.grippers[0];
  EXPECT_STREQ(entry.role, "left/l-gripper");
  EXPECT_FLOAT_EQ(entry.position, 1.0F);
  SafetyRuntimeTestPeer peer(*runtime);
  float opening = 0.0F;
  peer.locked([&](SafetyRuntime&) {
    // The expected opening comes from the runtime's own conversion of position 1.0, computed under
    // the lock, so the test does not repeat the scale.
    opening = SafetyRuntime::position_to_opening(peer.motors()[1], 1.0F);
  });
  EXPECT_FLOAT_EQ(entry.opening, opening);
  EXPECT_EQ(entry.reference_valid, 1U);
  EXPECT_EQ(entry.feedback_age_ns, 1'000'000);  // the backend's age, live
}

// Checks the two per-state helpers directly, without a runtime. Only DEGRADED and SAFE_STOP reduce
// speed, and only DISCONNECTED, READY and FAULT expect every motor to be off.
TEST(HealthRecordValues, SpeedFactorAndExpectedPowerByState) {
  struct Case {
    std::uint32_t state;
    float speed_factor;
    bool expects_enabled;
  };
  for (const Case& c : std::vector<Case>{{TESSIMOR_RUNTIME_STATE_DISCONNECTED, 1.0F, false},
                                         {TESSIMOR_RUNTIME_STATE_READY, 1.0F, false},
                                         {TESSIMOR_RUNTIME_STATE_ENABLED, 1.0F, true},
                                         {TESSIMOR_RUNTIME_STATE_RUNNING, 1.0F, true},
                                         {TESSIMOR_RUNTIME_STATE_SAFE_HOLD, 1.0F, true},
                                         {TESSIMOR_RUNTIME_STATE_FAULT, 1.0F, false},
                                         {TESSIMOR_RUNTIME_STATE_DEGRADED, 0.25F, true},
                                         {TESSIMOR_RUNTIME_STATE_SAFE_STOP, 0.0F, true},
                                         {TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED, 1.0F, true}}) {
    // Labels a failure with the numeric state of the case.
    SCOPED_TRACE(c.state);
    EXPECT_FLOAT_EQ(health_speed_factor(c.state), c.speed_factor);
    EXPECT_EQ(health_expects_enabled(c.state), c.expects_enabled);
  }
}

}  // namespace
}  // namespace tessimor::test
