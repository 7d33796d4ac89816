// Feedback and transport health checks.
#include <limits>

#include "runtime/runtime_fixture.h"

namespace tessimor::test {
namespace {

// Builds two arms, left on CH0 and right on CH1, with the worker held, so each check runs only
// when a test calls it.
class Health : public RuntimeFixture {
 protected:
  // Connects two arms and stops the worker's own checks, so that each test drives the check.
  void connect_still(std::size_t joints = 2) {
    add_arm(0, joints);
    add_arm(1, joints);
    create();
    runtime->connect();
    SafetyRuntimeTestPeer peer(*runtime);
    peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
  }
  // Releases the hold set by connect_still so the worker can resume; it returns early when the
  // test never created a runtime.
  void TearDown() override {
    if (!runtime) return;
    SafetyRuntimeTestPeer peer(*runtime);
    peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
  }
  // Builds a transport-health value with -1 in both time fields, meaning nothing sent or received
  // yet.
  static TessimorDriverTransportHealth transport(bool open, bool healthy) {
    TessimorDriverTransportHealth health{};
    health.open = open ? 1 : 0;
    health.healthy = healthy ? 1 : 0;
    health.ns_since_send = -1;
    health.ns_since_receive = -1;
    return health;
  }
  // Runs one feedback check in the disabled or running mode and returns "ok" on success, otherwise
  // the error text.
  std::string check(bool expect_disabled, bool* delay_only = nullptr) {
    std::string error;
    const bool ok = runtime->refresh_feedback_health(expect_disabled, false, error, delay_only);
    return ok ? "ok" : error;
  }
};

// Motors 0-1 are the left joints and 2-3 the right joints. One motor's two problems share a single
// entry, age first, then status, joined by ", ".
TEST_F(Health, RunningCheckNamesEveryProblemOfAMotorInOrder) {
  connect_still();
  for (std::size_t i = 0; i < 4; ++i) backend->set_status(motor(i), 1);
  backend->set_status(motor(1), 5);
  // 150 ms is past the 100 ms maximum age named in the expected message.
  backend->set_feedback_age(motor(1), 150'000'000);
  EXPECT_EQ(check(false),
            "CH0 feedback unhealthy: CH0/left/l-joint2 (CAN ID 2): feedback exceeds maximum age; "
            "actual_age_ns=150000000; threshold_age_ns<=100000000, motor fault status reported; "
            "actual_status=5; threshold_status<=1");
  // Only the offending motor is marked faulted, and the single failure counts against the left
  // side; the right side stays healthy.
  EXPECT_EQ(runtime->faulted_roles(), std::vector<std::string>{"left/l-joint2"});
  EXPECT_EQ(runtime->motor_presence("left/l-joint2"), TESSIMOR_PRESENCE_FAULTED);
  EXPECT_EQ(runtime->side_status(0).feedback_failures, 1U);
  EXPECT_EQ(runtime->side_status(0).oldest_feedback_age_ns, 150'000'000);
  EXPECT_TRUE(runtime->side_status(1).healthy);
}

// Missing feedback fails the check but sets delay_only. An unexpectedly disabled motor on the
// other side then clears it, so the worker can tell delay from a real fault.
TEST_F(Health, DelayAloneIsNoImmediateFault) {
  connect_still();
  for (std::size_t i = 0; i < 4; ++i) backend->set_status(motor(i), 1);
  backend->set_has_feedback(motor(2), false);
  bool delay_only = false;
  EXPECT_EQ(check(false, &delay_only),
            "CH1 feedback unhealthy: CH1/right/r-joint1 (CAN ID 1): feedback statistics "
            "unavailable; actual=missing; threshold=valid fresh feedback required");
  EXPECT_TRUE(delay_only);
  // With no statistics for the side, its oldest feedback age stays at -1.
  EXPECT_EQ(runtime->side_status(1).oldest_feedback_age_ns, -1);
  backend->set_status(motor(0), 0);
  EXPECT_NE(check(false, &delay_only)
                .find("motor unexpectedly disabled; actual_status=0; "
                      "threshold_status=1"),
            std::string::npos);
  EXPECT_FALSE(delay_only);
}

TEST_F(Health, NonFiniteFeedbackIsPrintedInStreamFormat) {
  connect_still(1);
  backend->set_status(motor(0), 1);
  backend->set_status(motor(1), 1);
  // NaN is printed as "nan", and the untouched position as 0, as a C++ stream prints them.
  backend->set_velocity(motor(0), std::numeric_limits<float>::quiet_NaN());
  backend->set_torque(motor(0), 2.5F);
  EXPECT_EQ(check(false),
            "CH0 feedback unhealthy: CH0/left/l-joint1 (CAN ID 1): motor feedback is not finite; "
            "actual={position=0, velocity=nan, torque=2.5}; threshold=all feedback values finite");
}

// In the disabled check, a motor still reporting status 1 fails the check and is listed as
// unconfirmed; once it reports 0, the check passes and the list is empty.
TEST_F(Health, DisabledCheckListsMotorsThatAreStillEnabled) {
  connect_still();
  backend->set_status(motor(3), 1);
  EXPECT_EQ(check(true),
            "CH1 feedback unhealthy: CH1/right/r-joint2 (CAN ID 2): motor is not disabled; "
            "actual_status=1; threshold_status=0");
  EXPECT_EQ(runtime->unconfirmed_disable_roles(), std::vector<std::string>{"right/r-joint2"});
  backend->set_status(motor(3), 0);
  EXPECT_EQ(check(true), "ok");
  EXPECT_TRUE(runtime->unconfirmed_disable_roles().empty());
}

// Transport is checked before feedback, and the message describes only the left side. The closed
// right transport still marks that side disconnected and its motors faulted.
TEST_F(Health, TransportProblemsComeFirstAndOnlyTheFirstSideIsDescribed) {
  connect_still();
  TessimorDriverTransportHealth unhealthy = transport(true, false);
  std::strcpy(unhealthy.last_error, "tx overflow");
  backend->set_transport_health(side_context(0), unhealthy);
  backend->set_transport_health(side_context(1), transport(false, false));
  EXPECT_EQ(check(true), "CH0 transport unhealthy: tx overflow");
  EXPECT_FALSE(runtime->side_status(0).healthy);
  // A transport failure does not count as a feedback failure.
  EXPECT_EQ(runtime->side_status(0).feedback_failures, 0U);
  EXPECT_FALSE(runtime->side_status(1).connected);
  EXPECT_EQ(runtime->motor_presence("right/r-joint1"), TESSIMOR_PRESENCE_FAULTED);

  backend->set_transport_health(side_context(0), transport(true, true));
  std::string error;
  // With the left transport healthy again, the transport check alone now reports the right side.
  EXPECT_FALSE(runtime->refresh_transport_health(error));
  EXPECT_EQ(error, "CH1 transport disconnected");

  // Without transport health the transport never fails the check.
  backend->set_has_transport_health(false);
  error.clear();
  EXPECT_TRUE(runtime->refresh_transport_health(error));
}

// Entries follow motor order, and scope grows with the spread of flagged entries: one left motor
// gives 1, one on each side gives 2.
TEST_F(Health, IssueScopeOfTheEntries) {
  connect_still();
  auto entries = runtime->collect_motor_feedback_health();
  ASSERT_EQ(entries.size(), 4U);
  // The second left joint carries channel id 2, the same number its messages print as CAN ID 2.
  EXPECT_EQ(entries[1].channel_id, 2U);
  EXPECT_EQ(entries[1].channel_id_valid, 1U);
  EXPECT_EQ(entries[1].fresh, 1U);
  EXPECT_STREQ(entries[3].role, "right/r-joint2");
  auto scope = [&](const std::vector<TessimorMotorFeedbackHealth>& list) {
    SafetyRuntimeTestPeer peer(*runtime);
    int result = 0;
    peer.locked([&](SafetyRuntime& r) { result = r.classify_feedback_issue_scope(list); });
    return result;
  };
  EXPECT_EQ(scope(entries), 0);
  entries[0].issues = 0x02;
  EXPECT_EQ(scope(entries), 1);
  entries[3].issues = 0x10;
  EXPECT_EQ(scope(entries), 2);
  // Every left motor stale and the left side silent beyond the maximum age.
  entries[1].issues = 0x02;
  entries[3].issues = 0;
  TessimorDriverTransportHealth silent = transport(true, true);
  // The left side has received nothing for 200 ms, past the 100 ms maximum age. With every left
  // entry flagged, scope becomes 3, and a disconnected right transport raises it to 5.
  silent.ns_since_receive = 200'000'000;
  backend->set_transport_health(side_context(0), silent);
  std::string error;
  runtime->refresh_transport_health(error);
  EXPECT_EQ(scope(entries), 3);
  backend->set_transport_health(side_context(1), transport(false, false));
  runtime->refresh_transport_health(error);
  EXPECT_EQ(scope(entries), 5);
}

// Only side 0 has an arm, so a report for side 1 throws. A report for side 0 counts one miss and
// stores its message on that side.
TEST_F(Health, ReportedFeedbackFailuresCountAgainstTheSide) {
  add_arm(0, 1);
  create();
  EXPECT_EQ(
      thrown_message<std::invalid_argument>([&] { runtime->report_feedback_failure(1, "silent"); }),
      "feedback side is not active");
  runtime->report_feedback_failure(0, "silent");
  EXPECT_EQ(runtime->feedback_miss_count(), 1U);
  EXPECT_EQ(runtime->side_status(0).message, "silent");
  EXPECT_EQ(runtime->side_status(0).feedback_failures, 1U);
}

}  // namespace
}  // namespace tessimor::test
