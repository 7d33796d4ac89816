/*
 * Tests a single drive-layer Controller, on a recording bus or on a simulated channel of seven
 * motors. It covers timings read from environment variables, motor registration, batch order and
 * how a batch stops at its first bad command, closing and failed shutdown, the polling thread and
 * direct reply taking, fresh-feedback reports, and discovery of a motor set from candidates. The
 * environment tests run under a fixture that unsets the three variables before and after each
 * test. That keeps a value set by one test from reaching controllers built in the next.
 */
#include "motor_drive_layer/controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "motor_drive_layer/drive_test_support.h"
#include "motor_drive_layer/simulated_channel.h"

namespace damiao {
namespace {

using namespace std::chrono_literals;
using tessimor::test::HostFrameKind;
using tessimor::test::kind_bit;
using tessimor::test::MotorKnobs;
using tessimor::test::ReplyRule;
using tessimor::test::wait_until;

// Tests show kTxGap sets tx_gap_us, kBulkGap sets bulk_op_gap_ms and kTxSpin sets tx_spin_us; the
// name suffixes give each value's unit.
constexpr const char* kTxGap = "MOTOR_DRIVE_LAYER_TX_GAP_US";
constexpr const char* kBulkGap = "MOTOR_DRIVE_LAYER_BULK_OP_GAP_MS";
constexpr const char* kTxSpin = "MOTOR_DRIVE_LAYER_TX_SPIN_US";

/// Leaves the drive layer's environment as the test found it (unset).
class CleanEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // It is called from both SetUp and TearDown, so a test that fails halfway still leaves all three
  // variables unset for the tests after it.
  static void clear() {
    ::unsetenv(kTxGap);
    ::unsetenv(kBulkGap);
    ::unsetenv(kTxSpin);
  }
};

using ControllerEnvironment = CleanEnvironment;

// An unset or unparseable value gives a 0 µs gap with one motor and 120 µs once a second motor is
// added. A valid decimal fixes the gap whatever the motor count, and "0" included keeps 0 with two
// motors.
TEST_F(ControllerEnvironment, TransmitGapComesFromTheEnvironmentOrTheSecondMotor) {
  struct Case {
    const char* value;  ///< nullptr: unset
    std::int64_t one_motor_gap_us;
    std::int64_t two_motor_gap_us;
  };
  // Non-digit characters, an empty string, a minus sign, a leading space and a 21-digit value too
  // big for int64 all count as unset.
  const Case cases[] = {
      {nullptr, 0, 120}, {"250", 250, 250}, {"0", 0, 0},    {"12a", 0, 120},
      {"", 0, 120},      {"-5", 0, 120},    {" 5", 0, 120}, {"123456789012345678901", 0, 120},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv(kTxGap);
    } else {
      ::setenv(kTxGap, c.value, 1);
    }
    // A new controller per case, built after the variable is set, so each case sees only its own
    // value.
    Controller controller(std::make_shared<test::RecordingBus>(), "left");
    // The first motor changes nothing.
    EXPECT_EQ(controller.tx_gap_us(), c.one_motor_gap_us) << (c.value ? c.value : "unset");
    controller.add_damiao_motor(1, 0x11, "4310");
    EXPECT_EQ(controller.tx_gap_us(), c.one_motor_gap_us) << (c.value ? c.value : "unset");
    controller.add_damiao_motor(2, 0x12, "4310");
    EXPECT_EQ(controller.tx_gap_us(), c.two_motor_gap_us) << (c.value ? c.value : "unset");
  }
}

// Accepted values run from 0 to 1000. Above that, non-numeric, empty or negative values give
// nullopt, and the margin then starts at 50 µs; an accepted value sets the margin to itself.
TEST_F(ControllerEnvironment, SpinMarginComesFromTheEnvironmentOnceOrAdapts) {
  struct Case {
    const char* value;  ///< nullptr: unset
    std::optional<std::int64_t> spin_us;
  };
  const Case cases[] = {{nullptr, std::nullopt},
                        {"0", 0},
                        {"80", 80},
                        {"1000", 1000},
                        {"1001", std::nullopt},
                        {"12a", std::nullopt},
                        {"", std::nullopt},
                        {"-5", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value == nullptr) {
      ::unsetenv(kTxSpin);
    } else {
      ::setenv(kTxSpin, c.value, 1);
    }
    Controller controller(std::make_shared<test::RecordingBus>(), "left");
    EXPECT_EQ(controller.tx_spin_us(), c.spin_us);
    // The adaptive margin starts at the former fixed 50 µs.
    EXPECT_EQ(controller.tx_spin_margin(),
              c.spin_us ? std::chrono::microseconds(*c.spin_us) : 50us);
    // Read once: a later change leaves the controller alone.
    ::setenv(kTxSpin, "7", 1);
    // Adding motors after the variable changed to "7" must not change tx_spin_us, because the
    // controller read the value only when it was built.
    controller.add_damiao_motor(1, 0x11, "4310");
    controller.add_damiao_motor(2, 0x12, "4310");
    EXPECT_EQ(controller.tx_spin_us(), c.spin_us);
  }
}

// Unset gives a 2 ms gap. The loop only sets the variable, never unsets it, so the unset case must
// stay first; the fixture has cleared it before then.
TEST_F(ControllerEnvironment, BulkGapPausesBetweenMotorsInAscendingOrder) {
  const std::pair<const char*, std::int64_t> settings[] = {{nullptr, 2}, {"0", 0}, {"7", 7}};
  for (const auto& [value, gap_ms] : settings) {
    if (value != nullptr) ::setenv(kBulkGap, value, 1);
    test::SimulatedChannel channel("left");
    ASSERT_EQ(channel.controller->bulk_op_gap_ms(), gap_ms);

    // One frame per motor in ascending ID, the gap apart, for either bulk operation.
    const auto expect_paced = [&, gap_ms = gap_ms](std::uint8_t code) {
      const std::vector<tessimor::test::HostFrame> frames = channel.sim->host_frames();
      ASSERT_EQ(frames.size(), 7u);
      for (std::size_t i = 0; i < frames.size(); ++i) {
        // Frames must come in ascending motor ID. data[7] carries the operation's code, and
        // EXPECT_GE gives only a lower bound, since scheduling can stretch a gap but must never
        // shorten it.
        EXPECT_EQ(frames[i].frame.id, i + 1);
        EXPECT_EQ(frames[i].frame.data[7], code);
        if (i > 0) {
          EXPECT_GE(frames[i].time - frames[i - 1].time, std::chrono::milliseconds(gap_ms));
        }
      }
    };
    channel.controller->enable_all();
    expect_paced(kEnableCode);
    for (std::uint16_t id = 1; id <= 7; ++id) EXPECT_TRUE(channel.sim->snapshot(id).enabled);
    // The replies were taken as the motors were enabled.
    ASSERT_TRUE(channel.wait_for_all_feedback());
    EXPECT_EQ(channel.motor(7)->latest_state()->status, 1);

    // Clearing first lets expect_paced see only the seven disable frames.
    channel.sim->clear_observations();
    channel.controller->disable_all();
    expect_paced(kDisableCode);
    for (std::uint16_t id = 1; id <= 7; ++id) EXPECT_FALSE(channel.sim->snapshot(id).enabled);
  }
}

// The hook arms one failed send after motor 2's frame goes out, so motor 3's enable fails.
// enable_all then throws, and motors 1 and 2 stay enabled while 3 to 7 are never tried.
TEST(Controller, BulkEnableStopsAtTheFirstFailedSend) {
  test::SimulatedChannel channel("left");
  channel.tap->on_sent([sim = channel.sim](const CanFrame& frame) {
    if (frame.id == 2) sim->fail_sends(1, "no buffer space");
  });
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { channel.controller->enable_all(); }, "no buffer space"));
  std::vector<bool> enabled;
  for (std::uint16_t id = 1; id <= 7; ++id) enabled.push_back(channel.sim->snapshot(id).enabled);
  EXPECT_EQ(enabled, (std::vector<bool>{true, true, false, false, false, false, false}));
}

// A second motor with ID 3 is refused even with a different feedback ID and model, and so is a
// model the table lacks. Neither adds a motor, and registering sends nothing on the bus.
TEST(Controller, RegistersEachMotorOnce) {
  auto bus = std::make_shared<test::RecordingBus>();
  Controller controller(bus, "left");
  const auto first = controller.add_damiao_motor(3, 0x13, "4310");
  EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
      [&] { controller.add_damiao_motor(3, 0x23, "8009"); },
      "device with motor_id already exists"));
  EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
      [&] { controller.add_damiao_motor(4, 0x14, "4340"); },
      "motor model is not installed in vesko_v1_0: 4340"));
  ASSERT_EQ(controller.sorted_motors().size(), 1u);
  EXPECT_EQ(controller.sorted_motors()[0], first);
  EXPECT_TRUE(controller.owns_motor(first));
  EXPECT_FALSE(controller.owns_motor(nullptr));
  // The same motor ID on another handle is not this controller's motor.
  EXPECT_FALSE(controller.owns_motor(std::make_shared<MotorHandle>(bus, 3, 0x13, "4310")));
  EXPECT_TRUE(bus->sent().empty());
}

TEST(Controller, ClosedControllerRefusesBatchesAndNewMotors) {
  auto bus = std::make_shared<test::RecordingBus>();
  Controller controller(bus, "left");
  const auto motor = controller.add_damiao_motor(1, 0x11, "4310");
  // An empty MIT batch succeeds while open; after closing, even an empty POS_VEL batch throws, so
  // the closed check comes before the empty case.
  controller.send_mit_batch({});
  controller.close_bus();
  // Closing twice calls the bus shutdown once.
  controller.close_bus();
  EXPECT_EQ(bus->shutdowns(), 1);
  EXPECT_FALSE(controller.transport_health().open);

  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] {
        controller.send_mit_batch({{motor, 0, 0, 0, 0, 0}});
      },
      "left is closed"));
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { controller.send_pos_vel_batch({}); }, "left is closed"));
  // A new motor would start a polling thread on a dead bus.
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { controller.add_damiao_motor(2, 0x12, "4310"); }, "left is closed"));
  EXPECT_EQ(controller.sorted_motors().size(), 1u);
  EXPECT_TRUE(bus->sent().empty());
}

// A failed close still counts one shutdown call but leaves the controller open, as the empty batch
// shows. The second close counts the second call, and the destructor adds none.
TEST(Controller, FailedShutdownLeavesTheControllerOpenToTryAgain) {
  auto bus = std::make_shared<test::RecordingBus>();
  {
    Controller controller(bus, "left");
    controller.add_damiao_motor(1, 0x11, "4310");
    bus->fail_shutdowns("close failed");
    EXPECT_THROW(controller.close_bus(), std::runtime_error);
    EXPECT_NO_THROW(controller.send_mit_batch({}));
    bus->fail_shutdowns("");
    controller.close_bus();
    EXPECT_EQ(bus->shutdowns(), 2);
  }
  EXPECT_EQ(bus->shutdowns(), 2);  // the destructor found it closed
}

TEST(Controller, BatchSendsOneCommandPerMotorInOrder) {
  test::SimulatedChannel channel("left");
  std::vector<MitBatchCommand> mit;
  for (std::uint16_t id = 1; id <= 7; ++id) {
    mit.push_back({channel.motor(id), 0.1f * id, 0.5f, 10, 0.5f, 0.25f});
  }
  // Seven MIT commands and then one POS_VEL command give eight frames, the first seven in motor
  // order.
  channel.controller->send_mit_batch(mit);
  channel.controller->send_pos_vel_batch({{channel.motor(4), -0.75f, 1.5f}});

  const auto frames = channel.sim->host_frames();
  ASSERT_EQ(frames.size(), 8u);
  for (std::uint16_t id = 1; id <= 7; ++id) {
    EXPECT_EQ(frames[id - 1].frame.id, id);
    const auto commands = channel.commands(id, HostFrameKind::kMit);
    ASSERT_EQ(commands.size(), 1u);
    // The tolerances differ per field because values come back decoded from the frames; POS_VEL
    // values compare exactly.
    EXPECT_NEAR(commands[0].position, 0.1f * id, 1e-3);
    EXPECT_NEAR(commands[0].kp, 10, 0.2);
    EXPECT_NEAR(commands[0].torque, 0.25f, 0.03);
  }
  const auto pos_vel = channel.commands(4, HostFrameKind::kPosVel);
  ASSERT_EQ(pos_vel.size(), 1u);
  EXPECT_EQ(pos_vel[0].position, -0.75f);
  EXPECT_EQ(pos_vel[0].velocity, 1.5f);
}

// Each batch has a bad second command, and only motor 1's frame may go out. A foreign handle and a
// null motor share one invalid_argument message, while a NaN third value fails as a non-finite kp
// with runtime_error.
TEST(Controller, BatchStopsAtTheFirstCommandItCannotSend) {
  test::SimulatedChannel channel("left");
  test::SimulatedChannel other("right");
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<MitBatchCommand> batch;
    std::function<void()> fault;
    std::string message;
    bool invalid_argument;
  };
  const Case cases[] = {
      {"foreign motor",
       {{channel.motor(1), 0, 0, 0, 0, 0}, {other.motor(2), 0, 0, 0, 0, 0}},
       [] {},
       "left received a motor it does not own",
       true},
      {"missing motor",
       {{channel.motor(1), 0, 0, 0, 0, 0}, {nullptr, 0, 0, 0, 0, 0}},
       [] {},
       "left received a motor it does not own",
       true},
      {"non-finite value",
       {{channel.motor(1), 0, 0, 0, 0, 0}, {channel.motor(2), 0, 0, kNaN, 0, 0}},
       [] {},
       "left, motor ID 2: MIT command kp must be finite",
       false},
      {"send failure",
       {{channel.motor(1), 0, 0, 0, 0, 0}, {channel.motor(2), 0, 0, 0, 0, 0}},
       [&] {
         // The hook fires after each sent frame, so motor 1's frame goes out and the one-shot
         // failure it arms hits motor 2's send.
         channel.tap->on_sent(
             [sim = channel.sim](const CanFrame&) { sim->fail_sends(1, "bus off"); });
       },
       "left, motor ID 2: bus off",
       false},
  };
  for (const Case& c : cases) {
    // Clearing at the start of each case makes the frame count cover only that case's batch.
    channel.sim->clear_observations();
    c.fault();
    const auto send = [&] { channel.controller->send_mit_batch(c.batch); };
    if (c.invalid_argument) {
      EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(send, c.message)) << c.name;
    } else {
      EXPECT_TRUE(test::throws_with_message<std::runtime_error>(send, c.message)) << c.name;
    }
    // The command before the bad one went out; nothing after it.
    const auto frames = channel.sim->host_frames();
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].frame.id, 1u) << c.name;
    // Removing the hook keeps the send-failure case from arming faults in later sends on this
    // channel.
    channel.tap->on_sent(nullptr);
  }
}

TEST(Controller, PollingThreadDeliversFeedbackAndOutlivesReceiveFailures) {
  test::SimulatedChannel channel("left");
  // The three injected receive failures are counted in transport_health with their message. The
  // polling thread keeps running and still delivers motor 5's reply afterwards.
  channel.sim->fail_receives(3, "socketcanfd poll failed: Bad file descriptor");
  ASSERT_TRUE(
      wait_until([&] { return channel.controller->transport_health().receive_errors == 3; }, 5s));
  EXPECT_EQ(channel.controller->transport_health().last_error,
            "socketcanfd poll failed: Bad file descriptor");

  channel.sim->set_position(5, 0.25f);
  channel.motor(5)->request_feedback();
  ASSERT_TRUE(channel.motor(5)->wait_for_feedback_after(0, std::chrono::steady_clock::now() + 5s));
  const MotorState state = *channel.motor(5)->latest_state();
  EXPECT_EQ(state.can_id, 5);
  EXPECT_EQ(state.arbitration_id, 0x15u);
  EXPECT_NEAR(state.position, 0.25f, 1e-3);
  // Motor 4 was never asked, so it has no feedback, and counted receive errors alone do not make
  // the transport unhealthy.
  EXPECT_FALSE(channel.motor(4)->feedback_stats().has_feedback);
  EXPECT_TRUE(channel.controller->transport_health().healthy);
}

// A host too busy to run the polling thread still takes the replies that reached it in time:
// with polling stopped, register reads and writes, a whole mode switch and a feedback request
// are answered from the frames waiting on the bus, taken when each wait was about to give up.
TEST(Controller, RepliesThatReachedTheHostCountWhileThePollingThreadDoesNotRun) {
  // With polling stopped, each operation must take its reply straight from the frames waiting on
  // the bus, within short timeouts.
  test::SimulatedChannel channel("left");
  channel.controller->stop_polling();
  EXPECT_EQ(channel.motor(1)->get_register_u32(10, 5ms), kModeMit);
  EXPECT_NO_THROW(channel.motor(1)->set_can_timeout_ms(100));
  EXPECT_NO_THROW(channel.motor(2)->ensure_mode(kModePosVel, 50ms));
  EXPECT_EQ(channel.sim->snapshot(2).control_mode, kModePosVel);
  const FeedbackBatchReport report = channel.controller->request_feedback_all_report(10ms);
  EXPECT_EQ(report.status, FeedbackBatchStatus::kComplete);
  EXPECT_EQ(report.motors_fresh, 7u);
  // A motor that does not answer still times out.
  channel.sim->add_reply_rule({.motor_id = 3});
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { channel.motor(3)->get_register_u32(10, 5ms); }, "register read timed out"));
}

// ---- Fresh-feedback reports ------------------------------------------------------------------

TEST(ControllerFeedbackReport, RefusesANonPositiveTimeoutAndReportsNoMotorsAsComplete) {
  // A zero timeout is refused. With no motors, the report is complete with zero requested and
  // echoes the timeout in ms.
  Controller controller(std::make_shared<test::RecordingBus>(), "left");
  EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
      [&] { controller.request_feedback_all_report(0ms); }, "feedback timeout must be positive"));
  const FeedbackBatchReport report = controller.request_feedback_all_report(10ms);
  EXPECT_EQ(report.status, FeedbackBatchStatus::kComplete);
  EXPECT_EQ(report.motors_requested, 0u);
  EXPECT_EQ(report.timeout_ms, 10);
}

TEST(ControllerFeedbackReport, CompleteWhenEveryMotorAnswersTheFirstRequest) {
  test::SimulatedChannel channel("left");
  const FeedbackBatchReport report = channel.controller->request_feedback_all_report(1000ms);
  EXPECT_EQ(report.status, FeedbackBatchStatus::kComplete);
  EXPECT_EQ(report.motors_requested, 7u);
  EXPECT_EQ(report.motors_fresh, 7u);
  EXPECT_TRUE(report.missing_motor_ids.empty());
  EXPECT_EQ(report.error, "");
}

TEST(ControllerFeedbackReport, AsksSilentMotorsAgainBeforeTheDeadline) {
  test::SimulatedChannel channel("left");
  // Drops only motor 3's reply to its first feedback request (count 1), so the report still
  // completes.
  ReplyRule drop_first;
  drop_first.motor_id = 3;
  drop_first.kinds = kind_bit(HostFrameKind::kFeedbackRequest);
  drop_first.count = 1;
  channel.sim->add_reply_rule(drop_first);
  const FeedbackBatchReport report = channel.controller->request_feedback_all_report(1000ms);
  EXPECT_EQ(report.status, FeedbackBatchStatus::kComplete);
  // Motor 3 received two requests: the controller asked again within the 1000 ms timeout.
  EXPECT_EQ(channel.commands(3, HostFrameKind::kFeedbackRequest).size(), 2u);
}

TEST(ControllerFeedbackReport, NamesTheMotorsThatStayedSilent) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> absent;
    std::chrono::milliseconds timeout;
    FeedbackBatchStatus status;
    std::size_t requests_per_silent_motor;
  };
  // Absent motors give kPartial when some are missing and kNoFreshFeedback when all are. With 200
  // ms, silent motors are asked twice; with 3 ms, only once.
  const Case cases[] = {
      {"partial", {3, 6}, 200ms, FeedbackBatchStatus::kPartial, 2},
      {"none", {1, 2, 3, 4, 5, 6, 7}, 200ms, FeedbackBatchStatus::kNoFreshFeedback, 2},
      // The first wait already reaches the deadline: nobody is asked twice.
      {"short timeout", {1, 2, 3, 4, 5, 6, 7}, 3ms, FeedbackBatchStatus::kNoFreshFeedback, 1},
  };
  for (const Case& c : cases) {
    test::SimulatedChannel channel("left");
    for (const std::uint16_t id : c.absent) {
      channel.sim->update_knobs(id, [](MotorKnobs& k) { k.present = false; });
    }
    const FeedbackBatchReport report = channel.controller->request_feedback_all_report(c.timeout);
    EXPECT_EQ(report.status, c.status) << c.name;
    // Missing IDs come back in ascending order, as listed, and the error stays empty because
    // silence is not a transport failure.
    EXPECT_EQ(report.missing_motor_ids, c.absent) << c.name;
    EXPECT_EQ(report.motors_fresh, 7 - c.absent.size()) << c.name;
    EXPECT_EQ(report.error, "") << c.name;
    // The bus saw every request, also those to absent motors.
    for (const std::uint16_t id : c.absent) {
      std::size_t requests = 0;
      for (const auto& frame : channel.sim->host_frames()) {
        // Matches requests by the payload bytes: data[0] holds the motor ID and data[2] the
        // request code, and each match adds 1.
        requests += frame.frame.data[0] == id && frame.frame.data[2] == kFeedbackRequestCode;
      }
      EXPECT_EQ(requests, c.requests_per_silent_motor) << c.name << ", motor " << id;
    }
  }

  test::SimulatedChannel channel("left");
  channel.sim->update_knobs(3, [](MotorKnobs& k) { k.present = false; });
  // request_feedback_all throws where the report version returns, listing the missing IDs.
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { channel.controller->request_feedback_all(200ms); },
      "fresh feedback timed out; missing motor IDs: 3"));
}

TEST(ControllerFeedbackReport, TransportFailureDuringTheRequestMakesItFail) {
  // A failed request: the motors asked before it are fresh, the others missing.
  {
    test::SimulatedChannel channel("left");
    // As in the in-code comment, the failure armed here hits motor 5's request, so 5 fails and 6
    // and 7 are never asked.
    channel.tap->on_sent([sim = channel.sim](const CanFrame& frame) {
      if (frame.data[0] == 4 && frame.data[2] == 0xCC) sim->fail_sends(1, "bus off");
    });
    const FeedbackBatchReport report = channel.controller->request_feedback_all_report(1000ms);
    EXPECT_EQ(report.status, FeedbackBatchStatus::kTransportFailed);
    EXPECT_EQ(report.error, "bus off");
    EXPECT_EQ(report.motors_requested, 7u);
    // motors_requested stays 7. Motors 1 to 4 may or may not have answered before the failure, so
    // only the tail of the missing list is checked, and fresh plus missing must still add up to 7.
    EXPECT_EQ(report.missing_motor_ids.size() + report.motors_fresh, 7u);
    // Motor 5's request failed and 6 and 7 were never asked.
    ASSERT_GE(report.missing_motor_ids.size(), 3u);
    EXPECT_EQ(std::vector<std::uint16_t>(report.missing_motor_ids.end() - 3,
                                         report.missing_motor_ids.end()),
              (std::vector<std::uint16_t>{5, 6, 7}));
    // The hook is still installed, so the second call fails the same way and request_feedback_all
    // turns the report into an exception.
    EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
        [&] { channel.controller->request_feedback_all(1000ms); },
        "feedback transport failed: bus off"));
  }
  // An error counted on the channel meanwhile, here by the polling thread, spoils an
  // otherwise complete report.
  {
    test::SimulatedChannel channel("left");
    channel.tap->on_sent([sim = channel.sim](const CanFrame& frame) {
      // One receive failure is armed after motor 1's request. The polling thread counts it during
      // the request, and the otherwise complete report becomes kTransportFailed with that error.
      if (frame.data[0] == 1 && frame.data[2] == 0xCC) sim->fail_receives(1, "receive overrun");
    });
    const FeedbackBatchReport report = channel.controller->request_feedback_all_report(1000ms);
    EXPECT_EQ(report.status, FeedbackBatchStatus::kTransportFailed);
    EXPECT_EQ(report.error, "receive overrun");
    EXPECT_TRUE(report.missing_motor_ids.empty());
  }
}

// ---- Shutdown and discovery ------------------------------------------------------------------

TEST(Controller, ShutdownDisablesEveryMotorThenCloses) {
  test::SimulatedChannel channel("left");
  channel.controller->enable_all();
  // shutdown disables the motors that enable_all turned on, shuts the simulated bus down and marks
  // the transport closed.
  channel.controller->shutdown();
  for (std::uint16_t id = 1; id <= 7; ++id) EXPECT_FALSE(channel.sim->snapshot(id).enabled);
  EXPECT_TRUE(channel.sim->is_shut_down());
  EXPECT_FALSE(channel.controller->transport_health().open);
}

// Joints 1 to 3 are required, with feedback ID 0x10 + ID; the gripper uses ID 8, feedback ID 0x18
// (24 in messages) and the caller's policy.
std::vector<MotorCandidate> arm_candidates(PresencePolicy gripper_policy) {
  std::vector<MotorCandidate> candidates;
  for (std::uint16_t id = 1; id <= 3; ++id) {
    candidates.push_back({"joint" + std::to_string(id), id, static_cast<std::uint16_t>(0x10 + id),
                          id < 3 ? "8009" : "4340P", PresencePolicy::kRequired});
  }
  candidates.push_back({"gripper", 8, 0x18, "4310", gripper_policy});
  return candidates;
}

// Only three simulated motors, so gripper 8 never answers.
tessimor::test::SimulatedMotorBusOptions joints_one_to_three() {
  tessimor::test::SimulatedMotorBusOptions options;
  options.motors.resize(3);  // motors 1-3 of the arm
  return options;
}

// The optional gripper's silence leaves it unconfirmed with no handle. A retry_count of 1 means
// two attempts, and success fixes the motor set.
TEST(ControllerDiscovery, KeepsTheMotorsThatAnswerAndFixesTheSet) {
  auto sim = std::make_shared<tessimor::test::SimulatedMotorBus>(joints_one_to_three());
  Controller controller(sim, "left");
  const auto results =
      controller.discover_damiao_motors(arm_candidates(PresencePolicy::kOptional), 200ms, 1);
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].outcome, DiscoveryOutcome::kConfirmed);
    EXPECT_TRUE(controller.owns_motor(results[i].motor));
    EXPECT_EQ(results[i].reason, "");
  }
  EXPECT_EQ(results[3].outcome, DiscoveryOutcome::kNotConfirmed);
  EXPECT_FALSE(results[3].motor);
  EXPECT_EQ(results[3].reason, "fresh feedback timed out on attempt 2 of 2");
  EXPECT_EQ(controller.sorted_motors().size(), 3u);

  // Both adding a motor and running a second discovery throw logic_error once the set is fixed.
  EXPECT_TRUE(test::throws_with_message<std::logic_error>(
      [&] { controller.add_damiao_motor(8, 0x18, "4310"); },
      "controller motor set is fixed for this connection after discovery"));
  EXPECT_TRUE(test::throws_with_message<std::logic_error>(
      [&] {
        controller.discover_damiao_motors(arm_candidates(PresencePolicy::kDisabled), 10ms, 0);
      },
      "motor discovery is already finalized for this connection"));
}

// A missing required motor fails the whole discovery with retry_count 0 (one attempt), and the
// three joints that answered are not kept either.
TEST(ControllerDiscovery, MissingRequiredMotorLeavesNoMotorBehind) {
  auto sim = std::make_shared<tessimor::test::SimulatedMotorBus>(joints_one_to_three());
  Controller controller(sim, "left");
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] {
        controller.discover_damiao_motors(arm_candidates(PresencePolicy::kRequired), 200ms, 0);
      },
      "motor discovery failed on left; missing required motors: gripper (motor_id=8, "
      "feedback_id=24, reason=fresh feedback timed out on attempt 1 of 1)"));
  EXPECT_TRUE(controller.sorted_motors().empty());
  // Not fixed: a later discovery may succeed.
  const auto results =
      controller.discover_damiao_motors(arm_candidates(PresencePolicy::kDisabled), 200ms, 0);
  EXPECT_EQ(results[3].reason, "disabled by policy");
  EXPECT_EQ(controller.sorted_motors().size(), 3u);
}

// Every refusal throws invalid_argument before any frame is sent. An optional gripper counts as
// active, so ID 2 clashes with joint2 and feedback ID 0x11 (17) clashes with joint1.
TEST(ControllerDiscovery, RefusesBadCandidatesBeforeTouchingTheBus) {
  auto sim = std::make_shared<tessimor::test::SimulatedMotorBus>(joints_one_to_three());
  Controller controller(sim, "left");
  const auto with = [](std::function<void(std::vector<MotorCandidate>&)> change) {
    auto candidates = arm_candidates(PresencePolicy::kOptional);
    change(candidates);
    return candidates;
  };
  const std::pair<std::vector<MotorCandidate>, const char*> cases[] = {
      {with([](auto& c) { c[1].role = ""; }), "motor discovery candidate role is empty"},
      {with([](auto& c) { c[1].role = "joint1"; }), "duplicate motor discovery role: joint1"},
      {with([](auto& c) { c[0].presence_policy = PresencePolicy{4}; }),
       "invalid presence policy for role joint1"},
      {with([](auto& c) { c[2].model = ""; }), "motor model is empty for role joint3"},
      {with([](auto& c) { c[3].motor_id = 2; }), "duplicate active motor_id in discovery: 2"},
      {with([](auto& c) { c[3].feedback_id = 0x11; }),
       "duplicate active feedback_id in discovery: 17"},
  };
  for (const auto& [candidates, message] : cases) {
    // Bindings are captured by init-capture: clang before 16 cannot capture them directly.
    EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
        [&, &candidates = candidates] { controller.discover_damiao_motors(candidates, 10ms, 0); },
        message));
  }
  // Timeout and retry checks apply even to an empty candidate list: 0 ms is refused, and so is a
  // retry_count of 11, outside 0 to 10.
  EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
      [&] { controller.discover_damiao_motors({}, 0ms, 0); },
      "motor discovery timeout must be positive"));
  EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
      [&] { controller.discover_damiao_motors({}, 10ms, 11); },
      "motor discovery retry_count must be in 0..=10"));
  EXPECT_TRUE(sim->host_frames().empty());

  // Once a motor has been added by hand, discovery is refused with logic_error.
  controller.add_damiao_motor(1, 0x11, "8009");
  EXPECT_TRUE(test::throws_with_message<std::logic_error>(
      [&] { controller.discover_damiao_motors({}, 10ms, 0); },
      "motor discovery must run before adding individual motors"));
}

}  // namespace
}  // namespace damiao
