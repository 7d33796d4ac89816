#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "motor_drive_layer/drive_test_support.h"
#include "motor_drive_layer/simulated_channel.h"

namespace damiao {
namespace {

using namespace std::chrono_literals;
using tessimor::test::ControlMode;
using tessimor::test::HostFrameKind;
using tessimor::test::MotorKnobs;
using tessimor::test::RegisterWriteFault;
using tessimor::test::SimulatedMotorBusOptions;

using Kinds = std::vector<HostFrameKind>;
constexpr auto kRead = HostFrameKind::kRegisterRead;
constexpr auto kWrite = HostFrameKind::kRegisterWrite;
constexpr auto kVel = HostFrameKind::kVel;
constexpr auto kPosVel = HostFrameKind::kPosVel;
constexpr auto kForcePos = HostFrameKind::kForcePos;
constexpr auto kMit = HostFrameKind::kMit;

SimulatedMotorBusOptions one_motor(ControlMode mode = ControlMode::kMit) {
  SimulatedMotorBusOptions options;
  options.motors = {{1, 0x11, "4310", {}}};
  options.initial_mode = mode;
  return options;
}

class MotorRegisters : public ::testing::Test {
 protected:
  explicit MotorRegisters(SimulatedMotorBusOptions options = one_motor())
      : channel_("left", options) {}

  MotorHandle& motor() { return *channel_.motor(1); }
  std::vector<tessimor::test::HostCommand> history() { return channel_.sim->command_history(1); }
  Kinds kinds() {
    Kinds kinds;
    for (const auto& command : history()) kinds.push_back(command.kind);
    return kinds;
  }
  void edit(const std::function<void(MotorKnobs&)>& change) {
    channel_.sim->update_knobs(1, change);
  }

  test::SimulatedChannel channel_;
};

TEST_F(MotorRegisters, WriteIsAcknowledgedStoredAndReadBack) {
  motor().write_register_f32(27, 150.0f);
  EXPECT_EQ(channel_.sim->register_value(1, 27), float_bytes(150.0f));
  EXPECT_EQ(motor().get_register_f32(27, 100ms), 150.0f);
  motor().write_register_u32(7, 0x22);
  EXPECT_EQ(motor().get_register_u32(7, 100ms), 0x22u);

  channel_.sim->clear_observations();
  motor().store_parameters();
  EXPECT_EQ(channel_.sim->snapshot(1).store_count, 1u);
  // A disabled motor reports status 0 and is stored as it is.
  EXPECT_EQ(kinds(), (Kinds{HostFrameKind::kFeedbackRequest, HostFrameKind::kStoreParameters}));
}

TEST_F(MotorRegisters, StoreDisablesAMotorThatIsNotIdleFirst) {
  motor().enable();
  ASSERT_TRUE(tessimor::test::wait_until(
      [&] { return motor().latest_state() && motor().latest_state()->status == 1; }, 5s));
  channel_.sim->clear_observations();
  motor().store_parameters();
  EXPECT_EQ(kinds(), (Kinds{HostFrameKind::kFeedbackRequest, HostFrameKind::kDisable,
                            HostFrameKind::kStoreParameters}));
  EXPECT_FALSE(channel_.sim->snapshot(1).enabled);
}

TEST_F(MotorRegisters, FailedWritesAreRetriedThreeTimes) {
  struct Case {
    const char* name;
    std::function<void(test::SimulatedChannel&)> fault;
    const char* message;
  };
  const Case cases[] = {
      {"acknowledges another value",
       [](auto& c) {
         c.sim->update_knobs(
             1, [](MotorKnobs& k) { k.register_faults[27].write = RegisterWriteFault::kRefused; });
       },
       "register write ack mismatched expected value"},
      {"never acknowledges",
       [](auto& c) {
         tessimor::test::ReplyRule drop;
         drop.kinds = tessimor::test::kind_bit(kWrite);
         c.sim->add_reply_rule(drop);
       },
       "register write ack timed out"},
  };
  for (const Case& c : cases) {
    test::SimulatedChannel channel("left", one_motor());
    c.fault(channel);
    EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
        [&] { channel.motor(1)->write_register_f32(27, 150.0f); }, c.message))
        << c.name;
    EXPECT_EQ(channel.commands(1, kWrite).size(), 3u) << c.name;
  }
}

TEST_F(MotorRegisters, ReadTimesOutWithoutAReply) {
  edit([](MotorKnobs& k) { k.register_faults[27].read_unanswered = true; });
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { motor().get_register_f32(27, 10ms); }, "register read timed out"));
}

tessimor::test::ReplyRule read_reply_rule(tessimor::test::ReplyAction action,
                                          std::chrono::milliseconds delay) {
  tessimor::test::ReplyRule rule;
  rule.kinds = tessimor::test::kind_bit(kRead);
  rule.action = action;
  rule.delay = delay;
  rule.count = 1;
  return rule;
}

// A motor may answer a read after the read gave up, while the next read of the register waits:
// that late reply carries the value from before and must not answer the next read. When the late
// reply never comes, the next read must still get its answer. A read that had to ask again leaves
// its first request's reply to come late for the read after it.
TEST(RegisterReadReplies, LateReplyOfATimedOutReadNeverAnswersALaterRead) {
  using tessimor::test::ReplyAction;
  struct Case {
    const char* name;
    ReplyAction first_reply;
  };
  const Case cases[] = {
      {"late reply arrives during the next read", ReplyAction::kDelay},
      {"late reply never arrives", ReplyAction::kDrop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SimulatedChannel channel("left", one_motor());
    MotorHandle& motor = *channel.motor(1);
    channel.sim->set_register_f32(1, 27, 100.0f);
    channel.sim->add_reply_rule(read_reply_rule(c.first_reply, 150ms));
    // The second read's own answer comes after the late one.
    channel.sim->add_reply_rule(read_reply_rule(ReplyAction::kDelay, 300ms));
    ASSERT_TRUE(test::throws_with_message<std::runtime_error>(
        [&] { motor.get_register_f32(27, 20ms); }, "register read timed out"));

    channel.sim->set_register_f32(1, 27, 150.0f);
    EXPECT_EQ(motor.get_register_f32(27, 2000ms), 150.0f);

    // The third read's own answer comes after the second read's first one.
    channel.sim->add_reply_rule(read_reply_rule(ReplyAction::kDelay, 450ms));
    channel.sim->set_register_f32(1, 27, 200.0f);
    EXPECT_EQ(motor.get_register_f32(27, 2000ms), 200.0f);
  }
}

// The reply to the initial read of register 10 (mode 1) comes late, during the first verify read
// after the write: the switch must verify on the motor's present mode and write only once.
TEST(RegisterReadReplies, LateModeReplyDoesNotFailTheVerification) {
  test::SimulatedChannel channel("left", one_motor());
  using tessimor::test::ReplyAction;
  channel.sim->add_reply_rule(read_reply_rule(ReplyAction::kDelay, 170ms));  // register 10
  channel.sim->add_reply_rule(read_reply_rule(ReplyAction::kDelay, 0ms));    // register 80
  channel.sim->add_reply_rule(read_reply_rule(ReplyAction::kDelay, 60ms));   // first verify

  channel.motor(1)->ensure_mode(kModePosVel, 1000ms);

  EXPECT_EQ(channel.sim->snapshot(1).control_mode, kModePosVel);
  EXPECT_EQ(channel.commands(1, kWrite).size(), 1u);
}

// Waits until a reply to the register read request that reached the bus at `request` is no
// longer owed: the read's timeout and the grace have passed since then.
bool wait_until_reply_expired(std::chrono::steady_clock::time_point request,
                              std::chrono::milliseconds read_timeout) {
  return tessimor::test::wait_until(
      [&] {
        return std::chrono::steady_clock::now() > request + read_timeout + kLateRegisterReplyGrace;
      },
      10s);
}

// A reply lost for good is owed only until its grace has passed: the read right after the loss
// may take its own reply for the lost one and ask once more, but does not keep the lost one owed
// longer; from then on every read sends one request.
TEST(RegisterReadReplies, LostReplyCostsAtMostOneExtraRequest) {
  using tessimor::test::ReplyAction;
  test::SimulatedChannel channel("left", one_motor());
  MotorHandle& motor = *channel.motor(1);
  channel.sim->set_register_f32(1, 27, 100.0f);
  channel.sim->add_reply_rule(read_reply_rule(ReplyAction::kDrop, 0ms));
  ASSERT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { motor.get_register_f32(27, 10ms); }, "register read timed out"));
  ASSERT_EQ(channel.commands(1, kRead).size(), 1u);
  const auto lost_request = channel.commands(1, kRead).front().time;

  channel.sim->set_register_f32(1, 27, 150.0f);
  EXPECT_EQ(motor.get_register_f32(27, 100ms), 150.0f);
  const std::size_t after_first_read = channel.commands(1, kRead).size();
  EXPECT_LE(after_first_read, 1u + 2u);

  ASSERT_TRUE(wait_until_reply_expired(lost_request, 10ms));
  std::size_t requests = after_first_read;
  for (const float value : {200.0f, 250.0f, 300.0f}) {
    channel.sim->set_register_f32(1, 27, value);
    EXPECT_EQ(motor.get_register_f32(27, 100ms), value);
    ++requests;
    EXPECT_EQ(channel.commands(1, kRead).size(), requests) << value;
  }
}

// A switch whose first read of register 10 lost its reply leaves the motor in the mode; once that
// reply is no longer owed, a switch to the mode the motor is in reads register 10 once.
TEST(RegisterReadReplies, ModeAlreadySetIsOnlyReadOnceALostReplyExpired) {
  using tessimor::test::ReplyAction;
  test::SimulatedChannel channel("left", one_motor());
  channel.sim->add_reply_rule(read_reply_rule(ReplyAction::kDrop, 0ms));
  // The read budget is a quarter of the switch's timeout: 25 ms.
  ASSERT_NO_THROW(channel.motor(1)->ensure_mode(kModeMit, 100ms));
  ASSERT_EQ(channel.sim->snapshot(1).control_mode, kModeMit);
  // The reply to the switch's first read is owed until the budget and the grace have passed
  // since that request; the switch's verifying read does not extend it.
  ASSERT_TRUE(wait_until_reply_expired(channel.commands(1, kRead).front().time, 25ms));

  channel.sim->clear_observations();
  channel.motor(1)->ensure_mode(kModeMit, 100ms);
  Kinds kinds;
  for (const auto& command : channel.sim->command_history(1)) kinds.push_back(command.kind);
  EXPECT_EQ(kinds, (Kinds{kRead}));
}

// The motor takes the write at once but acknowledges it after the switch's deadline: the switch
// must still read the mode it now has instead of failing on the reading from before the write.
TEST_F(MotorRegisters, ModeWriteThatOutlastsTheDeadlineIsStillVerified) {
  tessimor::test::ReplyRule late_ack;
  late_ack.kinds = tessimor::test::kind_bit(kWrite);
  late_ack.action = tessimor::test::ReplyAction::kDelay;
  late_ack.delay = 40ms;
  late_ack.count = 1;
  channel_.sim->add_reply_rule(late_ack);

  motor().ensure_mode(kModePosVel, 20ms);

  EXPECT_EQ(channel_.sim->snapshot(1).control_mode, kModePosVel);
  EXPECT_EQ(channel_.commands(1, kWrite).size(), 1u);
}

TEST_F(MotorRegisters, CanTimeoutIsWrittenInFiftyMicrosecondTicksAndSaturates) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {1000, 20000},
      {214748364, 4294967280u},
      {214748365, 0xFFFFFFFFu},
      {300000000, 0xFFFFFFFFu},
  };
  for (const auto& [milliseconds, register_value] : cases) {
    motor().set_can_timeout_ms(milliseconds);
    EXPECT_EQ(channel_.sim->register_value(1, 9), uint32_bytes(register_value)) << milliseconds;
  }
}

TEST_F(MotorRegisters, ModeAlreadySetIsOnlyRead) {
  motor().ensure_mode(kModeMit, 1000ms);
  EXPECT_EQ(kinds(), (Kinds{kRead}));
}

TEST_F(MotorRegisters, ModeArgumentsAreCheckedBeforeAnythingIsSent) {
  for (const std::uint32_t mode : {0u, 5u}) {
    EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
        [&] { motor().ensure_mode(mode, 1000ms); },
        "Damiao mode must be 1(MIT) / 2(POS_VEL) / 3(VEL) / 4(FORCE_POS)"));
  }
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { motor().ensure_mode(kModePosVel, 0ms); }, "control mode switch timed out"));
  EXPECT_TRUE(history().empty());
}

/// How register 80 answers during a switch.
enum class PositionReply { kValue, kNone, kNotFinite };

struct ModeSwitchCase {
  const char* name;
  ControlMode from;
  std::uint32_t to;
  PositionReply position_reply;
  Kinds kinds;
  float neutral_position;  ///< of the neutral and hold frames
};

void PrintTo(const ModeSwitchCase& c, std::ostream* os) { *os << c.name; }

class ModeSwitch : public ::testing::TestWithParam<ModeSwitchCase> {};

TEST_P(ModeSwitch, HoldsThePresentPositionThroughTheSwitch) {
  const ModeSwitchCase& c = GetParam();
  test::SimulatedChannel channel("left", one_motor(c.from));
  channel.sim->set_position(1, 0.5f);
  if (c.position_reply != PositionReply::kValue) {
    channel.sim->update_knobs(1,
                              [](MotorKnobs& k) { k.register_faults[80].read_unanswered = true; });
  }
  if (c.position_reply == PositionReply::kNotFinite) {
    // The reply to the position read carries NaN.
    channel.tap->on_sent([sim = channel.sim](const CanFrame& frame) {
      if (frame.id == kServiceId && frame.data[2] == kRegisterReadCode && frame.data[3] == 80) {
        const auto nan = float_bytes(std::numeric_limits<float>::quiet_NaN());
        sim->inject_frame(test::make_frame(0x11, {1, 0, 0x33, 80, nan[0], nan[1], nan[2], nan[3]}));
      }
    });
  }

  channel.motor(1)->ensure_mode(c.to, 1000ms);

  EXPECT_EQ(channel.sim->snapshot(1).control_mode, c.to);
  Kinds kinds;
  for (const auto& command : channel.sim->command_history(1)) {
    kinds.push_back(command.kind);
    if (command.kind == kPosVel || command.kind == kForcePos || command.kind == kMit) {
      EXPECT_NEAR(command.position, c.neutral_position, 1e-3) << c.name;
    }
    EXPECT_FALSE(std::isnan(command.position)) << c.name;
  }
  EXPECT_EQ(kinds, c.kinds) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Damiao, ModeSwitch,
    ::testing::Values(
        ModeSwitchCase{"MitToPosVel",
                       ControlMode::kMit,
                       kModePosVel,
                       PositionReply::kValue,
                       {kRead, kRead, kVel, kPosVel, kForcePos, kMit, kWrite, kPosVel, kRead},
                       0.5f},
        ModeSwitchCase{"MitToForcePos",
                       ControlMode::kMit,
                       kModeForcePos,
                       PositionReply::kValue,
                       {kRead, kRead, kVel, kPosVel, kForcePos, kMit, kWrite, kForcePos, kRead},
                       0.5f},
        ModeSwitchCase{"PosVelToMit",
                       ControlMode::kPosVel,
                       kModeMit,
                       PositionReply::kValue,
                       {kRead, kRead, kVel, kPosVel, kForcePos, kMit, kWrite, kMit, kRead},
                       0.5f},
        // VEL needs no position: register 80 is never read.
        ModeSwitchCase{"MitToVel",
                       ControlMode::kMit,
                       kModeVel,
                       PositionReply::kValue,
                       {kRead, kVel, kPosVel, kForcePos, kMit, kWrite, kVel, kRead},
                       0.0f},
        // Without a position there is nothing to hold in POS_VEL...
        ModeSwitchCase{"PosVelWithoutPosition",
                       ControlMode::kMit,
                       kModePosVel,
                       PositionReply::kNone,
                       {kRead, kRead, kVel, kPosVel, kForcePos, kMit, kWrite, kRead},
                       0.0f},
        ModeSwitchCase{"PosVelWithNonFinitePosition",
                       ControlMode::kMit,
                       kModePosVel,
                       PositionReply::kNotFinite,
                       {kRead, kRead, kVel, kPosVel, kForcePos, kMit, kWrite, kRead},
                       0.0f},
        // ...while MIT holds at 0 with zero gains, which exerts no force.
        ModeSwitchCase{"MitWithNonFinitePosition",
                       ControlMode::kPosVel,
                       kModeMit,
                       PositionReply::kNotFinite,
                       {kRead, kRead, kVel, kPosVel, kForcePos, kMit, kWrite, kMit, kRead},
                       0.0f}),
    ::testing::PrintToStringParamName());

// With registers 10 and 80 unanswered each read waits out its budget (a quarter and a sixth of the
// timeout, clamped to 2..100 and 2..30 ms), and each mode write settles for 20 ms before the hold
// frame. Lower bounds are the budgets; the upper ones leave 65 ms of scheduling slack for loaded
// sanitizer runs, small enough that the 30 ms position and 100 ms read budgets stay apart.
TEST(ModeSwitchTiming, ReadsWaitTheirBudgetsAndWritesSettle) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds read_budget;
    std::chrono::milliseconds position_budget;
  };
  for (const Case& c : {Case{1000ms, 100ms, 30ms}, Case{100ms, 25ms, 16ms}}) {
    SCOPED_TRACE(c.timeout.count());
    test::SimulatedChannel channel("left", one_motor());
    channel.sim->update_knobs(1, [](MotorKnobs& k) {
      k.register_faults[10].read_unanswered = true;
      k.register_faults[80].read_unanswered = true;
    });
    EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
        [&] { channel.motor(1)->ensure_mode(kModePosVel, c.timeout); }, "register read timed out"));
    const auto history = channel.sim->command_history(1);
    ASSERT_GE(history.size(), 9u);
    // read 10, read 80, VEL, POS_VEL, FORCE_POS, MIT, write 10, [no hold: no position], read 10
    ASSERT_EQ(history[1].kind, kRead);
    ASSERT_EQ(history[2].kind, kVel);
    ASSERT_EQ(history[6].kind, kWrite);
    ASSERT_EQ(history[7].kind, kRead);
    const auto within = [](auto gap, auto budget) { return gap >= budget && gap < budget + 65ms; };
    EXPECT_TRUE(within(history[1].time - history[0].time, c.read_budget));
    EXPECT_TRUE(within(history[2].time - history[1].time, c.position_budget));
    EXPECT_TRUE(within(history[7].time - history[6].time, 20ms));
  }
}

TEST_F(MotorRegisters, ModeThatDoesNotStickFailsAfterThreeWrites) {
  edit([](MotorKnobs& k) { k.register_faults[10].write = RegisterWriteFault::kNotKept; });
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { motor().ensure_mode(kModePosVel, 1000ms); },
      "control mode verify failed: expected 2, got 1"));
  EXPECT_EQ(channel_.commands(1, kWrite).size(), 3u);
  EXPECT_EQ(channel_.commands(1, kRead).size(), 5u);  // four of register 10, one of 80
  EXPECT_EQ(channel_.sim->snapshot(1).control_mode, 1u);
}

TEST_F(MotorRegisters, ModeSwitchReportsTheLastReadTimeout) {
  edit([](MotorKnobs& k) { k.register_faults[10].read_unanswered = true; });
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { motor().ensure_mode(kModePosVel, 40ms); }, "register read timed out"));
  EXPECT_GE(channel_.commands(1, kWrite).size(), 1u);
}

}  // namespace
}  // namespace damiao
