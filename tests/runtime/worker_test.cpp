// The worker loop: deadlines, enable grace, command watchdog and the escalation of failures.
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>

#include "runtime/runtime_fixture.h"
#include "runtime/runtime_internal.h"
#include "support/median_gap.h"

namespace tessimor::test {
namespace {

using Worker = RuntimeFixture;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(WorkerDeadlines, MissedPeriodsAreSkippedNeverReplayed) {
  using runtime_detail::advance_deadline;
  const RuntimeTimePoint start{std::chrono::seconds(100)};
  const nanoseconds period = milliseconds(2);
  struct Case {
    const char* name;
    RuntimeTimePoint deadline;
    RuntimeTimePoint now;
    bool due;
    RuntimeTimePoint next;
  };
  const std::vector<Case> cases = {
      {"unset", RuntimeTimePoint{}, start, true, start + period},
      {"not yet", start + milliseconds(1), start, false, start + milliseconds(1)},
      {"exactly due", start, start, true, start + period},
      {"overrun by 5 ms", start, start + milliseconds(5), true, start + milliseconds(6)},
      {"overrun to a multiple", start, start + milliseconds(4), true, start + milliseconds(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeTimePoint deadline = c.deadline;
    EXPECT_EQ(advance_deadline(deadline, c.now, period), c.due);
    EXPECT_EQ(deadline, c.next);
  }
}

TEST_F(Worker, EnableGraceExpiresOnceIntoSafeStopWithTheArmsHeld) {
  config.enable_grace_ms = 50;
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP));
  EXPECT_EQ(runtime->safety_reason(), "enable grace expired before the first successful command");
  EXPECT_TRUE(runtime->protective_hold_active());
  // The hold is resent at the hold rate and commands stay refused.
  backend->clear_batches();
  ASSERT_TRUE(backend->wait_for_batches(3, std::chrono::seconds(5)));
  for (const auto& batch : backend->batches()) {
    ASSERT_EQ(batch.pv.size(), 2U);
    EXPECT_FLOAT_EQ(batch.pv[1].position, 0.1F);
    EXPECT_FLOAT_EQ(batch.pv[1].velocity, config.hold_velocity);
  }
  const auto commands = pv_hold();
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->submit_pos_vel(commands.data(), 2); }),
      "Tessimor runtime is not accepting motion commands");
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_SAFE_STOP);
}

TEST_F(Worker, TheHoldIsResentAtTheHoldRateNotTheControlRate) {
  config.enable_grace_ms = 30;
  config.safe_hold_rate_hz = 20;
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP));
  backend->clear_batches();
  ASSERT_TRUE(backend->wait_for_batches(4, std::chrono::seconds(5)));
  const auto batches = backend->batches();
  // Deadlines advance by whole 50 ms periods, so resends never come at the 2 ms control period;
  // half a period leaves room for a late tick before an on-time one.
  for (std::size_t i = 1; i < batches.size(); ++i) {
    EXPECT_GE(batches[i].time - batches[i - 1].time, milliseconds(25)) << i;
  }
}

TEST_F(Worker, EnableGraceWaitsWhileAPlanningTokenIsOut) {
  config.enable_grace_ms = 30;
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  std::uint64_t token = 0;
  {
    auto transaction = runtime->begin_command_transaction();
    token = runtime->begin_command_planning(transaction, false);
  }
  EXPECT_FALSE(wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP, milliseconds(150)));
  runtime->cancel_command_planning(token);
  EXPECT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP));
}

TEST_F(Worker, WatchdogTripsAfterTheLastNewGenerationNotAfterTheLastResend) {
  config.command_timeout_ms = 60;
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  const auto commands = mit_hold();
  runtime->submit_mit(commands.data(), 2);
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_RUNNING));
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP));
  EXPECT_EQ(runtime->safety_reason(), "command watchdog timed out");
}

TEST_F(Worker, PersistentCommandsAreNotWatched) {
  config.command_timeout_ms = 20;
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  const std::size_t sent = backend->batch_count();
  ASSERT_TRUE(backend->wait_for_batches(sent + 50, std::chrono::seconds(5)));
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_RUNNING);
}

TEST_F(Worker, SendFailuresBelowTheThresholdAreTolerated) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  backend->fail_sends(2, "queue full");
  const std::size_t sent = backend->batch_count();
  ASSERT_TRUE(backend->wait_for_batches(sent + 5, std::chrono::seconds(5)));
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_RUNNING);
  EXPECT_EQ(runtime->send_failure_count(), 0U);
  EXPECT_TRUE(runtime->side_status(0).healthy);
}

TEST_F(Worker, SendFailuresAtTheThresholdSafeStop) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  backend->fail_sends(3, "queue full");
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP));
  EXPECT_EQ(runtime->safety_reason(), "arm control cycle failed: queue full");
  EXPECT_EQ(runtime->side_status(0).command_errors, 3U);
}

TEST_F(Worker, SustainedFeedbackDelayDegradesThenSafeStops) {
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  backend->set_feedback_age(motor(1), 150'000'000);
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_DEGRADED));
  const std::string reason = runtime->safety_reason();
  EXPECT_EQ(reason.rfind("sustained feedback delay: CH0 feedback unhealthy: CH0/left/l-joint2 "
                         "(CAN ID 2): feedback exceeds maximum age; actual_age_ns=150000000; "
                         "threshold_age_ns<=100000000",
                         0),
            0U)
      << reason;
  EXPECT_EQ(runtime->fault_reason(), "");
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP));
  EXPECT_EQ(runtime->safety_reason().rfind("feedback safety timeout: CH0 feedback unhealthy", 0),
            0U);
  EXPECT_GE(runtime->feedback_miss_count(), 9U);
}

// Each health check sees the state that the misses counted so far must have produced: RUNNING below
// the failure threshold, DEGRADED from it, SAFE_STOP from three times it.
TEST_F(Worker, DegradesAndSafeStopsAtExactlyTheirMissCounts) {
  config.failure_threshold = 2;
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  struct Seen {
    std::uint32_t misses;
    std::uint32_t state;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  // The transport query opens every health check of this one-sided runtime.
  backend->set_call_hook([&](const std::string& call) {
    if (call != "get_transport_health") return;
    const Seen now{runtime->feedback_miss_count(), runtime->state()};
    std::lock_guard lock(mutex);
    seen.push_back(now);
  });
  backend->set_feedback_age(motor(1), 150'000'000);
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return !seen.empty() && seen.back().misses > 7;
  }));
  backend->set_call_hook({});
  std::lock_guard lock(mutex);
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.misses);
    const std::uint32_t expected = s.misses < 2   ? TESSIMOR_RUNTIME_STATE_RUNNING
                                   : s.misses < 6 ? TESSIMOR_RUNTIME_STATE_DEGRADED
                                                  : TESSIMOR_RUNTIME_STATE_SAFE_STOP;
    EXPECT_EQ(s.state, expected);
  }
}

// Feedback that cannot be trusted at all faults at the first check, whatever the threshold.
TEST_F(Worker, NonFiniteFeedbackAndADisconnectedTransportFaultAtTheFirstCheck) {
  struct Case {
    const char* name;
    std::function<void(RuntimeHarness&)> spoil;
    const char* phrase;
  };
  const std::vector<Case> cases = {
      {"not finite",
       [](RuntimeHarness& h) {
         h.backend->set_position(h.motor(1), std::numeric_limits<float>::quiet_NaN());
       },
       "motor feedback is not finite"},
      {"transport disconnected",
       [](RuntimeHarness& h) {
         TessimorDriverTransportHealth health{};
         health.open = 0;
         h.backend->set_transport_health(h.side_context(0), health);
       },
       "transport disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    config.failure_threshold = 50;
    add_arm(0, 2);
    create_enabled(TESSIMOR_CONTROL_MODE_PV);
    run(TESSIMOR_CONTROL_MODE_PV);
    backend->set_motion_model(false);
    c.spoil(*this);
    ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_FAULT));
    EXPECT_EQ(runtime->feedback_miss_count(), 1U);
    EXPECT_NE(runtime->fault_reason().find(c.phrase), std::string::npos) << runtime->fault_reason();
    EXPECT_TRUE(runtime->fault_latched());
  }
}

TEST_F(Worker, DegradedScalesSentVelocitiesButKeepsTheCommand) {
  add_arm(0, 2);
  // Slow checks leave time to restore the feedback before the safe stop.
  config.feedback_rate_hz = 20;
  config.failure_threshold = 5;
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  auto commands = pv_hold(2.0F);
  runtime->submit_pos_vel_ex(commands.data(), 2, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_RUNNING));
  backend->set_feedback_age(motor(1), 150'000'000);
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_DEGRADED));
  // Fresh feedback again: DEGRADED is never left by itself, so the period stays degraded.
  backend->set_feedback_age(motor(1), 1'000'000);
  backend->clear_batches();
  ASSERT_TRUE(backend->wait_for_batches(1, std::chrono::seconds(5)));
  EXPECT_FLOAT_EQ(backend->batches().front().pv[0].velocity, 0.5F);
}

TEST_F(Worker, MotorFaultStatusFaultsAtOnceAndHoldsTheOthers) {
  add_arm(0, 2);
  add_arm(1, 1);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  run(TESSIMOR_CONTROL_MODE_MIT);
  backend->set_status(motor(1), 6);
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_FAULT));
  const std::string reason = runtime->fault_reason();
  EXPECT_NE(reason.find("motor fault status reported; actual_status=6"), std::string::npos)
      << reason;
  EXPECT_NE(reason.find("; protective hold: left/l-joint2: excluded from protective hold because "
                        "status=6"),
            std::string::npos)
      << reason;
  EXPECT_TRUE(runtime->fault_latched());
  EXPECT_TRUE(runtime->protective_hold_active());
  EXPECT_EQ(runtime->motor_presence("left/l-joint2"), TESSIMOR_PRESENCE_FAULTED);
  EXPECT_EQ(backend->status(motor(0)), 1);
  EXPECT_EQ(backend->status(motor(2)), 1);
}

TEST_F(Worker, AnUnexpectedlyDisabledMotorFaults) {
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  backend->set_status(motor(0), 0);
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_FAULT));
  EXPECT_NE(runtime->fault_reason().find(
                "motor unexpectedly disabled; actual_status=0; threshold_status=1"),
            std::string::npos);
}

TEST_F(Worker, AFailingHoldInSafeStopFaultsAtTheLimitAndExtendsTheFaultOnce) {
  config.enable_grace_ms = 30;
  config.safe_hold_failure_limit = 1;
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP));
  backend->fail_sends(-1, "bus jammed");
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_FAULT));
  ASSERT_TRUE(wait_until([&] {
    return runtime->fault_reason().find("; protective hold send: ") != std::string::npos;
  }));
  const std::string reason = runtime->fault_reason();
  EXPECT_EQ(reason.rfind("safe hold failed: bus jammed", 0), 0U) << reason;
  const std::size_t resent = runtime->send_failure_count();
  ASSERT_TRUE(wait_until([&] { return runtime->send_failure_count() >= resent + 3; }));
  EXPECT_EQ(runtime->fault_reason(), reason);
  EXPECT_EQ(reason,
            "safe hold failed: bus jammed; protective hold send: CH0 protective hold send "
            "failed");
}

// A health check that fails without changing the state must not cost the hold resend due in the
// same tick. Checks at the tick rate make every tick a check, so a resend they cost is never sent.
TEST_F(Worker, AFailingHealthCheckThatChangesNothingCostsNoHoldResend) {
  struct Case {
    const char* name;
    std::uint32_t state;
    // Takes the running runtime to `state` with the feedback of motor 1 going stale.
    std::function<void(RuntimeHarness&)> hold;
  };
  const auto stale = [](RuntimeHarness& h) {
    h.backend->set_feedback_age(h.motor(1), 150'000'000);
  };
  const std::vector<Case> cases = {
      {"safe stop after the feedback safety timeout", TESSIMOR_RUNTIME_STATE_SAFE_STOP, stale},
      {"emergency stop", TESSIMOR_RUNTIME_STATE_FAULT,
       [&](RuntimeHarness& h) {
         h.runtime->estop();
         stale(h);
       }},
      {"safe hold after a failed raw gripper send", TESSIMOR_RUNTIME_STATE_SAFE_HOLD,
       [&](RuntimeHarness& h) {
         // Only the raw send fails: it is armed inside the raw send's command transaction, which
         // keeps the worker's sends out.
         const std::thread::id submitter = std::this_thread::get_id();
         std::atomic<bool> armed{true};
         h.backend->set_call_hook([&](const std::string& call) {
           if (call == "send_mit" && std::this_thread::get_id() == submitter &&
               armed.exchange(false)) {
             h.backend->fail_sends(1, "CAN down");
           }
         });
         const TessimorMitCommand raw{h.motor(2), 1.0F, 0.0F, 1.0F, 0.1F, 0.0F};
         EXPECT_EQ(
             thrown_message<std::runtime_error>([&] { h.runtime->submit_gripper_mit(&raw, 1); }),
             "CAN down");
         h.backend->set_call_hook({});
         stale(h);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    config.feedback_rate_hz = 500;
    config.safe_hold_rate_hz = 50;
    add_arm(0, 2);
    add_gripper(0);
    create_enabled(TESSIMOR_CONTROL_MODE_PV);
    run(TESSIMOR_CONTROL_MODE_PV);
    c.hold(*this);
    ASSERT_TRUE(wait_for_state(c.state));
    backend->clear_batches();
    std::vector<FakeMotorBackend::Clock::time_point> holds;
    ASSERT_TRUE(wait_until([&] {
      holds.clear();
      for (const auto& batch : backend->batches()) {
        if (!batch.mit) holds.push_back(batch.time);
      }
      return holds.size() >= 8;
    }));
    // 20 ms apart; a resend lost every other time would leave 40 ms.
    EXPECT_LE(median_gap(holds), milliseconds(30));
    EXPECT_EQ(runtime->state(), c.state);
  }
}

// An internal-consistency error of the control cycle must not end the worker thread with the
// motors powered: it fails the cycle and safe-stops the runtime.
TEST_F(Worker, AnExceptionFromTheControlCycleSafeStops) {
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.active_mailbox().targets.clear(); });
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP));
  EXPECT_EQ(runtime->safety_reason(),
            "arm control cycle failed: ordinary joint position state is internally inconsistent");
  EXPECT_TRUE(runtime->protective_hold_active());
  EXPECT_EQ(runtime->last_operation_result().code, 7);
}

// A host disable may run between the worker's decision to safe-stop and its safe stop. The hook
// puts it there: at the first feedback read after the worker decided that the enable grace expired
// (the safe stop's hold), it disables the motors and marks the disable as under way, or as done,
// the way the host's transaction would.
TEST_F(Worker, ASafeStopOvertakenByAHostDisableDoesNotLatchAFault) {
  struct Case {
    const char* name;
    bool disable_done;
  };
  for (const Case& c : {Case{"disable under way", false}, Case{"disable done", true}}) {
    SCOPED_TRACE(c.name);
    start_over();
    config.enable_grace_ms = 50;
    add_arm(0, 2);
    create_enabled(TESSIMOR_CONTROL_MODE_PV);
    SafetyRuntimeTestPeer peer(*runtime);
    std::atomic<bool> armed{true};
    std::atomic<bool> overtaken{false};
    backend->set_call_hook([&](const std::string& call) {
      if (call != "get_feedback_stats" || !armed) return;
      bool decided = false;
      peer.state_locked([&] { decided = peer.grace_expired(); });
      if (!decided || !armed.exchange(false)) return;
      backend->set_status(motor(0), 0);
      backend->set_status(motor(1), 0);
      peer.state_locked([&] {
        peer.hardware_transition() = !c.disable_done;
        if (c.disable_done) peer.state() = TESSIMOR_RUNTIME_STATE_READY;
      });
      overtaken = true;
    });
    ASSERT_TRUE(wait_until([&] { return overtaken.load(); }));
    backend->set_call_hook({});
    runtime->disable();
    // A READY poll shows that the worker has finished acting on its decision.
    const int requests = backend->feedback_request_count();
    EXPECT_TRUE(wait_until([&] { return backend->feedback_request_count() > requests; }));
    EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
    EXPECT_TRUE(runtime->disable_confirmed());
    EXPECT_EQ(runtime->fault_reason(), "");
    ASSERT_FALSE(runtime->fault_latched());
    runtime->enable(TESSIMOR_CONTROL_MODE_PV);
    EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_ENABLED);
  }
}

TEST_F(Worker, NoDutyRunsDuringAHardwareTransition) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
  std::this_thread::sleep_for(milliseconds(10));
  backend->clear_batches();
  const RuntimeTimePoint deadline = peer.next_control_deadline();
  EXPECT_FALSE(backend->wait_for_batches(1, milliseconds(100)));
  // The deadlines stand still while the ticks are skipped ...
  EXPECT_EQ(peer.next_control_deadline(), deadline);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
  // ... and the 50 periods missed meanwhile are skipped afterwards, never sent as a burst. The
  // first period runs at once and the next ones keep the 2 ms grid, so five batches span three
  // periods less the first one's own latency (up to a period under load); a burst spans a fraction
  // of one.
  ASSERT_TRUE(backend->wait_for_batches(5, std::chrono::seconds(5)));
  const auto batches = backend->batches();
  EXPECT_GE(batches[4].time - batches[0].time, milliseconds(4));
}

}  // namespace
}  // namespace tessimor::test
