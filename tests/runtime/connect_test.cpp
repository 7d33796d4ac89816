// Connect, the fresh-feedback transaction and the READY poll.
#include "runtime/runtime_fixture.h"

namespace tessimor::test {
namespace {

using Connect = RuntimeFixture;

// Connects one two-motor left arm with the fake's default feedback. The runtime should end in
// READY with the disable confirmed and no fault latched, and the report should cover both motors.
// Only side 0 is requested; side 1 is unrequested and keeps backend code 0.
TEST_F(Connect, CompleteFeedbackEntersReadyAndFillsTheReport) {
  add_arm(0, 2);
  create();
  runtime->connect();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  EXPECT_TRUE(runtime->disable_confirmed());
  EXPECT_FALSE(runtime->fault_latched());
  const TessimorConnectReport report = runtime->last_connect_report();
  EXPECT_EQ(report.connected, 1U);
  EXPECT_EQ(report.result, 0);
  EXPECT_EQ(report.motor_count, 2U);
  EXPECT_EQ(report.fresh_motor_count, 2U);
  EXPECT_EQ(report.active_side_count, 1U);
  EXPECT_EQ(report.sides[0].requested, 1);
  EXPECT_EQ(report.sides[1].requested, 0);
  EXPECT_EQ(report.sides[1].backend_code, 0);
  // Motor index 1 is the second joint of side 0, so the report names it "left/l-joint2" and
  // carries feedback CAN ID 2.
  EXPECT_STREQ(report.motors[1].role, "left/l-joint2");
  EXPECT_EQ(report.motors[1].feedback_can_id, 2U);
  EXPECT_EQ(report.motors[1].valid, 1);
  const SideFeedbackStatus left = runtime->side_status(0);
  EXPECT_TRUE(left.connected);
  EXPECT_TRUE(left.healthy);
  EXPECT_FALSE(runtime->side_status(1).connected);

  // A second connect changes nothing.
  backend->set_status(motor(0), 4);
  // A status injected after a successful connect does not move a READY runtime when connect is
  // called again.
  runtime->connect();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
}

// Status 1 on one motor still lets connect reach READY, but the runtime then stops reporting the
// disable as confirmed.
TEST_F(Connect, AnEnabledMotorLeavesTheDisableUnconfirmed) {
  add_arm(0, 2);
  backend->set_status(motor(1), 1);
  create();
  runtime->connect();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  EXPECT_FALSE(runtime->disable_confirmed());
}

// Status 5 on motor index 1 makes connect complete into FAULT rather than throw. Only that role is
// listed and marked FAULTED. Its side's message quotes the status, and the one-motor right side
// stays healthy.
TEST_F(Connect, AMotorFaultStatusEntersFaultAndMarksTheRole) {
  add_arm(0, 2);
  add_arm(1, 1);
  backend->set_status(motor(1), 5);
  create();
  runtime->connect();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_TRUE(runtime->fault_latched());
  EXPECT_EQ(runtime->fault_reason(), "connect detected recoverable motor fault: left/l-joint2");
  EXPECT_EQ(runtime->faulted_roles(), std::vector<std::string>{"left/l-joint2"});
  EXPECT_EQ(runtime->motor_presence("left/l-joint2"), TESSIMOR_PRESENCE_FAULTED);
  EXPECT_FALSE(runtime->side_status(0).healthy);
  EXPECT_EQ(runtime->side_status(0).message, "left/l-joint2: motor fault status 5");
  EXPECT_TRUE(runtime->side_status(1).healthy);
}

// After an estop issued while DISCONNECTED, connect enters FAULT with the estop text as its
// reason. The faulting role is still listed, but its presence stays PRESENT rather than FAULTED.
TEST_F(Connect, AnEarlierEmergencyStopEntersFaultWithoutMarkingRoles) {
  add_arm(0, 2);
  backend->set_status(motor(1), 5);
  create();
  runtime->estop();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_DISCONNECTED);
  runtime->connect();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_EQ(runtime->fault_reason(), "emergency stop requested");
  EXPECT_EQ(runtime->faulted_roles(), std::vector<std::string>{"left/l-joint2"});
  EXPECT_EQ(runtime->motor_presence("left/l-joint2"), TESSIMOR_PRESENCE_PRESENT);
}

// One scripted connect failure. The script adjusts the fake after create, result is the expected
// report result, and message_part only has to appear somewhere in the thrown text.
struct FailureCase {
  const char* name;
  std::function<void(RuntimeHarness&)> script;
  int result;
  const char* message_part;
};

// Each case builds a fresh harness with two two-motor arms, so no fake setting carries over.
// Motors 0 and 1 are CH0/left and motors 2 and 3 are CH1/right.
TEST(ConnectFailures, ResultCodesAndTexts) {
  const std::vector<FailureCase> cases = {
      {"left partial, right transport",
       [](RuntimeHarness& t) {
         t.backend->set_feedback_code(t.side_context(0), 4);
         // Both right motors answer (received=2, missing=0), yet the right side's code 2 and its
         // text still fail the connect, and 2 becomes the report result.
         t.backend->set_feedback_code(t.side_context(1), 2, "bus down");
       },
       2, "CH1 feedback code=2, expected=2, received=2, missing=0: bus down"},
      {"left unknown code",
       [](RuntimeHarness& t) { t.backend->set_feedback_code(t.side_context(0), 1); }, 5,
       "CH0 feedback code=1"},
      {"nobody answers",
       [](RuntimeHarness& t) {
         // Silencing all four motors gives code 3. The CH0 text counts expected 2, received 0 and
         // missing 2, and lists the missing IDs 1 and 2.
         for (std::size_t i = 0; i < 4; ++i) t.backend->set_missing(t.motor(i), true);
       },
       3, "CH0 feedback code=3, expected=2, received=0, missing=2, missing motor IDs: 1 2"},
      {"right side partial", [](RuntimeHarness& t) { t.backend->set_missing(t.motor(3), true); }, 4,
       "CH1/right/r-joint2 (CAN ID 2): did not return new feedback in the connect/READY "
       "transaction"},
      {"stale motor",
       [](RuntimeHarness& t) { t.backend->set_feedback_age(t.motor(1), 150'000'000); }, 5,
       "CH0/left/l-joint2 (CAN ID 2): feedback is stale: actual_age_ns=150000000, "
       "threshold_age_ns<=100000000"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeHarness t;
    t.add_arm(0, 2);
    t.add_arm(1, 2);
    t.create();
    c.script(t);
    const std::string message = thrown_message<std::runtime_error>([&] { t.runtime->connect(); });
    // rfind with start position 0 can only match at index 0, so this checks that every failure
    // text begins with the shared prefix.
    EXPECT_EQ(message.rfind("connect initial feedback transaction failed: ", 0), 0U) << message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    // A failed connect still fills the report with its result, with connected at 0, and leaves the
    // runtime DISCONNECTED.
    const TessimorConnectReport report = t.runtime->last_connect_report();
    EXPECT_EQ(report.result, c.result);
    EXPECT_EQ(report.connected, 0U);
    EXPECT_EQ(t.runtime->state(), TESSIMOR_RUNTIME_STATE_DISCONNECTED);
    EXPECT_FALSE(t.runtime->side_status(0).connected);
  }
}

// An age of 150,000,000 ns exceeds the 100,000,000 ns threshold. The motor's own report entry
// carries the bare message, without the CH prefix.
TEST_F(Connect, StaleMotorIsNamedInItsReportEntry) {
  add_arm(0, 2);
  create();
  backend->set_feedback_age(motor(1), 150'000'000);
  EXPECT_THROW(runtime->connect(), std::runtime_error);
  const TessimorConnectReport report = runtime->last_connect_report();
  EXPECT_EQ(report.motors[1].feedback_fresh, 0);
  EXPECT_EQ(report.motors[1].valid, 0);
  EXPECT_EQ(report.invalid_motor_count, 1U);
  EXPECT_STREQ(report.motors[1].message,
               "feedback is stale: actual_age_ns=150000000, threshold_age_ns<=100000000");
}

// Two motors without state and two missing IDs: the counts match, so IDs 1 and 2 go to l-joint1
// and l-joint2 in order, and no separate "missing CAN IDs" list is printed.
TEST_F(Connect, MissingIdsAreGivenToMotorsWithoutChannelWhenTheCountsMatch) {
  add_arm(0, 2);
  create();
  for (std::size_t i = 0; i < 2; ++i) {
    backend->set_state_valid(motor(i), false);
    backend->set_missing(motor(i), true);
  }
  const std::string message = thrown_message<std::runtime_error>([&] { runtime->connect(); });
  EXPECT_NE(message.find("CH0/left/l-joint1 (CAN ID 1): motor state is unavailable; "
                         "CH0/left/l-joint2 (CAN ID 2): motor state is unavailable"),
            std::string::npos)
      << message;
  EXPECT_EQ(message.find("missing CAN IDs"), std::string::npos) << message;
}

// Here one missing ID faces two motors without state. The counts differ, so neither motor gets an
// ID and ID 1 is listed against CH0.
TEST_F(Connect, UnattributedMissingIdsAreListedForTheSide) {
  add_arm(0, 2);
  create();
  for (std::size_t i = 0; i < 2; ++i) backend->set_state_valid(motor(i), false);
  backend->set_missing(motor(0), true);
  const std::string message = thrown_message<std::runtime_error>([&] { runtime->connect(); });
  EXPECT_NE(message.find("CH0/left/l-joint1 (CAN ID unavailable): motor state is unavailable; "
                         "CH0/left/l-joint2 (CAN ID unavailable): motor state is unavailable; "
                         "CH0 missing CAN IDs: 1"),
            std::string::npos)
      << message;
}

// After connect, the READY poll keeps requesting feedback in the background. Waiting for two more
// requests than connect made shows it running while the state stays READY.
TEST_F(Connect, ReadyPollRequestsFeedbackWithoutChangingTheState) {
  add_arm(0, 2);
  create();
  runtime->connect();
  const int after_connect = backend->feedback_request_count();
  ASSERT_TRUE(wait_until([&] { return backend->feedback_request_count() >= after_connect + 2; }));
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);

  backend->set_missing(motor(1), true);
  ASSERT_TRUE(wait_until([&] { return !runtime->side_status(0).healthy; }));
  // A missing motor of the fake keeps fresh statistics, so the snapshot of every failing poll
  // validates and clears the count just before the poll counts its miss.
  EXPECT_TRUE(wait_until([&] { return runtime->feedback_miss_count() >= 1U; }));
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  // Once motor 1 answers again, the side turns healthy and the miss count returns to 0.
  backend->set_missing(motor(1), false);
  ASSERT_TRUE(wait_until([&] { return runtime->side_status(0).healthy; }));
  EXPECT_EQ(runtime->feedback_miss_count(), 0U);
}

}  // namespace
}  // namespace tessimor::test
