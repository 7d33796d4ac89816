// Construction, configuration records, identities, presence, operation results and teardown.
#include <cmath>
#include <limits>

#include "runtime/runtime_fixture.h"

namespace tessimor::test {
namespace {

using Runtime = RuntimeFixture;

// One invalid-construction scenario: a label for SCOPED_TRACE, a mutation applied to a valid
// harness, and the exact std::invalid_argument message that create() must raise.
struct ConstructionCase {
  const char* name;
  // Runs after add_arm(0, 3), so descriptors[0] through descriptors[2] exist; every case that
  // indexes [1] relies on that.
  std::function<void(RuntimeHarness&)> spoil;
  const char* message;
};

// Each case starts from a valid three-motor left arm and breaks exactly one rule, so the message
// identifies which check fired; messages are compared for equality, not by substring.
TEST_F(Runtime, Construction_RefusesInvalidArgumentsWithTheirMessages) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<ConstructionCase> cases = {
      {"command timeout 0", [](RuntimeHarness& t) { t.config.command_timeout_ms = 0; },
       "Tessimor runtime configuration contains invalid values"},
      {"feedback timeout 0", [](RuntimeHarness& t) { t.config.feedback_timeout_ms = 0; },
       "Tessimor runtime configuration contains invalid values"},
      {"hold velocity NaN", [nan](RuntimeHarness& t) { t.config.hold_velocity = nan; },
       "Tessimor runtime configuration contains invalid values"},
      {"hold velocity 0", [](RuntimeHarness& t) { t.config.hold_velocity = 0.0F; },
       "Tessimor runtime configuration contains invalid values"},
      {"33 motors", [](RuntimeHarness& t) { t.descriptors.resize(33, t.descriptors[0]); },
       "Tessimor runtime requires 1..32 motors"},
      {"null handle", [](RuntimeHarness& t) { t.descriptors[1].handle = nullptr; },
       "invalid Tessimor motor descriptor"},
      {"side 2", [](RuntimeHarness& t) { t.descriptors[1].side = 2; },
       "invalid Tessimor motor descriptor"},
      {"empty role", [](RuntimeHarness& t) { t.descriptors[1].role[0] = '\0'; },
       "invalid Tessimor motor descriptor"},
      {"role without terminator",
       [](RuntimeHarness& t) {
         // Fills the whole role buffer with 'x' and leaves no terminating NUL, so the descriptor
         // must be refused rather than its role read as a string.
         std::memset(t.descriptors[1].role, 'x', sizeof(t.descriptors[1].role));
       },
       "invalid Tessimor motor descriptor"},
      {"duplicate handle",
       [](RuntimeHarness& t) { t.descriptors[1].handle = t.descriptors[0].handle; },
       "duplicate Tessimor motor handle"},
      {"negative hold kp", [](RuntimeHarness& t) { t.descriptors[1].safe_hold_kp = -1.0F; },
       "invalid safe-hold motor descriptor"},
      {"NaN reference bound",
       [nan](RuntimeHarness& t) { t.descriptors[1].gripper_min_position = nan; },
       "invalid safe-hold motor descriptor"},
      {"reference bounds reversed",
       [](RuntimeHarness& t) {
         // min 1.0 above max 0.0; the NaN case just above is a separate row because a NaN bound
         // would pass an ordering comparison.
         t.descriptors[1].gripper_min_position = 1.0F;
         t.descriptors[1].gripper_max_position = 0.0F;
       },
       "invalid safe-hold motor descriptor"},
      {"duplicate role",
       [](RuntimeHarness& t) { std::strcpy(t.descriptors[1].role, t.descriptors[0].role); },
       "duplicate Tessimor motor role: left/l-joint1"},
      {"gripper with equal open and closed position",
       [](RuntimeHarness& t) { t.descriptors[1].gripper = 1; },
       "invalid active gripper descriptor"},
  };
  // A fresh harness per case keeps one case's mutation from leaking into the next.
  for (const ConstructionCase& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeHarness t;
    t.add_arm(0, 3);
    c.spoil(t);
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { t.create(); }), c.message);
  }
}

// Each call leaves out one collaborator: the arguments are config, backend, group, the side 0
// context, the side 1 context, descriptors, a flag and 0.
TEST_F(Runtime, Construction_RefusesMissingWiring) {
  add_arm(0, 2);
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
              SafetyRuntime(config, backend, nullptr, side_context(0), nullptr, descriptors, false,
                            0);
            }),
            "Tessimor runtime requires a controller group");
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
              SafetyRuntime(config, nullptr, group(), side_context(0), nullptr, descriptors, false,
                            0);
            }),
            "Tessimor runtime requires a Motor backend");
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
              // The arm is on side 0, but only the side 1 context is given, so the active side has
              // no controller.
              SafetyRuntime(config, backend, group(), nullptr, side_context(1), descriptors, false,
                            0);
            }),
            "Tessimor runtime requires a controller for every active side");
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
              // An empty descriptor list gets the same 1..32 message as the 33-motor case.
              SafetyRuntime(config, backend, group(), side_context(0), nullptr, {}, false, 0);
            }),
            "Tessimor runtime requires 1..32 motors");
}

// 16 motors per side gives 32, the upper bound; infinite gripper bounds on descriptor 3 are
// accepted, because only NaN and reversed bounds were refused above.
TEST_F(Runtime, Construction_AcceptsEdgesOfTheMotorSet) {
  add_arm(0, 16);
  add_arm(1, 16);
  descriptors[3].gripper_min_position = -std::numeric_limits<float>::infinity();
  descriptors[3].gripper_max_position = std::numeric_limits<float>::infinity();
  // Construction alone leaves the runtime DISCONNECTED in PV mode at 500 and sends no batch.
  create(0);
  EXPECT_EQ(runtime->control_rate(), 500U);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_DISCONNECTED);
  EXPECT_EQ(runtime->control_mode(), static_cast<std::uint32_t>(TESSIMOR_CONTROL_MODE_PV));
  EXPECT_EQ(backend->batch_count(), 0U);
}

// The descriptor refused with "invalid active gripper descriptor" in the construction cases passes
// when the flag argument is true.
TEST_F(Runtime, Construction_AcceptsAnUnboundGripperOnlyWithProductGrippers) {
  add_arm(0, 2);
  descriptors[1].gripper = 1;
  EXPECT_NO_THROW(
      SafetyRuntime(config, backend, group(), side_context(0), nullptr, descriptors, true, 0));
}

// This overload takes a TessimorMotorApi table of callbacks instead of a backend object; the two
// null pointers after descriptors are left null in both attempts.
TEST(FunctionMotorBackend, Construction_RefusesAnIncompleteTableAndAcceptsNoTransportHealth) {
  TessimorRuntimeConfig config{5000, 5000, 100, 100, 3, 100, 3, 20, 0.2F, 0};
  // The three chars exist only to give distinct non-null addresses that serve as the motor handle
  // and the side and group pointers.
  char motor = 0;
  char side = 0;
  char group = 0;
  std::vector<TessimorMotorDescriptor> descriptors{arm_descriptor(&motor, 0, "left/l-joint1")};
  TessimorMotorApi api{};
  // Each stub ignores its arguments and returns 0.
  api.send_pos_vel = [](void*, const TessimorPosVelCommand*, std::uint32_t) { return 0; };
  api.send_mit = [](void*, const TessimorMitCommand*, std::uint32_t) { return 0; };
  api.disable_all = [](void*) { return 0; };
  api.request_feedback = [](void*, std::uint32_t, TessimorFeedbackReport*, std::uint32_t*,
                            std::uint32_t) { return 0; };
  api.get_state = [](void*, TessimorMotorState*) { return 0; };
  api.get_feedback_stats = [](void*, TessimorFeedbackStats*) { return 0; };
  api.disable_motor = [](void*) { return 0; };
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
              SafetyRuntime(config, api, &group, &side, nullptr, descriptors, nullptr, nullptr,
                            false, TessimorMotorMaintenanceApi{}, 0);
            }),
            "Tessimor runtime motor API is incomplete");
  // last_error is the one member left unset in the first attempt; setting it completes the table
  // and the same call now succeeds.
  api.last_error = [] { return ""; };
  EXPECT_NO_THROW(SafetyRuntime(config, api, &group, &side, nullptr, descriptors, nullptr, nullptr,
                                false, TessimorMotorMaintenanceApi{}, 0));
}

// Two left motors and one right motor; the identity list gives struct_size 24 and channels 1 and 2
// on the left and 1 on the right.
TEST_F(Runtime, Identities_RefuseBadListsWithoutStoringAnything) {
  add_arm(0, 2);
  add_arm(1, 1);
  create();
  auto identities = [&] {
    // Channel 1 appears on both sides and is accepted, so channel uniqueness is per side; the
    // "channel twice on one side" case makes it collide with motor(0) instead.
    return std::vector<TessimorMotorIdentity>{
        {24, motor(0), 1}, {24, motor(1), 2}, {24, motor(2), 1}};
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<TessimorMotorIdentity>&)> spoil;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"one short", [](auto& list) { list.pop_back(); },
       "motor identities must cover the complete active motor set"},
      {"struct size", [](auto& list) { list[1].struct_size = 16; }, "invalid motor identity"},
      {"channel above 255", [](auto& list) { list[1].channel_id = 256; }, "invalid motor identity"},
      {"unknown handle", [this](auto& list) { list[1].handle = motor(9); },
       "motor identities contain an unknown handle or duplicate channel ID"},
      {"handle twice", [this](auto& list) { list[1].handle = motor(0); },
       "motor identities contain an unknown handle or duplicate channel ID"},
      {"channel twice on one side", [](auto& list) { list[1].channel_id = 1; },
       "motor identities contain an unknown handle or duplicate channel ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils its own copy of the valid list.
    auto list = identities();
    c.spoil(list);
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                runtime->configure_motor_identities(list.data(),
                                                    static_cast<std::uint32_t>(list.size()));
              }),
              c.message);
  }
  // The same channel on both sides is fine; a wrong feedback CAN ID then fails connect.
  auto list = identities();
  // The unspoiled list is accepted; 3 matches the three active motors.
  runtime->configure_motor_identities(list.data(), 3);
  // The backend now reports CAN ID 5 for a motor configured as 1; connect throws, naming channel,
  // role and both IDs, and find allows extra text around that.
  backend->set_reported_can_id(motor(0), 5);
  EXPECT_NE(thrown_message<std::runtime_error>([&] { runtime->connect(); })
                .find("CH0/left/l-joint1 (CAN ID 1): feedback CAN ID does not match configured "
                      "identity: actual=5, configured=1"),
            std::string::npos);
}

// The list gives every descriptor channel i + 1; once connected, configuring it throws
// std::runtime_error rather than std::invalid_argument.
TEST_F(Runtime, Identities_AreFixedAfterConnect) {
  create();
  runtime->connect();
  std::vector<TessimorMotorIdentity> list;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    list.push_back({24, motor(i), static_cast<std::uint32_t>(i + 1)});
  }
  EXPECT_EQ(thrown_message<std::runtime_error>([&] {
              runtime->configure_motor_identities(list.data(),
                                                  static_cast<std::uint32_t>(list.size()));
            }),
            "motor identities can only be configured before connect");
}

TEST_F(Runtime, Presence_DeclarationsBeforeConnect) {
  create();
  // An active descriptor reads Present before anything is declared.
  EXPECT_EQ(runtime->motor_presence("left/l-joint1"), TESSIMOR_PRESENCE_PRESENT);
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->declare_motor_presence("", TESSIMOR_PRESENCE_PRESENT); }),
            "motor role is empty");
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->declare_motor_presence("x", TESSIMOR_PRESENCE_FAULTED); }),
            "only NotInstalled or Present may be declared before connect");
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
              runtime->declare_motor_presence("left/l-joint1", TESSIMOR_PRESENCE_NOT_INSTALLED);
            }),
            "an active motor descriptor cannot be declared NotInstalled: left/l-joint1");
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
              runtime->declare_motor_presence("left/gripper", TESSIMOR_PRESENCE_PRESENT);
            }),
            "Present motor role requires an active motor descriptor: left/gripper");
  runtime->declare_motor_presence("left/gripper", TESSIMOR_PRESENCE_NOT_INSTALLED);
  EXPECT_EQ(runtime->motor_presence("left/gripper"), TESSIMOR_PRESENCE_NOT_INSTALLED);
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { runtime->motor_presence("nobody"); }),
            "unknown motor role: nobody");
  // motor(2) is the third left joint, l-joint3, which now reads Faulted; motor(30) lies outside
  // this motor set and the call is expected not to throw.
  runtime->mark_motor_faulted(motor(2));
  runtime->mark_motor_faulted(motor(30));
  EXPECT_EQ(runtime->motor_presence("left/l-joint3"), TESSIMOR_PRESENCE_FAULTED);
  runtime->connect();
  // After connect even a NotInstalled declaration for an unknown role gets the "fixed after
  // connect" error, so the connection check runs before role and state checks.
  EXPECT_EQ(thrown_message<std::runtime_error>(
                [&] { runtime->declare_motor_presence("x", TESSIMOR_PRESENCE_NOT_INSTALLED); }),
            "motor presence is fixed after the runtime connects");
}

// With every motor confirmed disabled, close sends no disable_motor; a second close does nothing,
// and the runtime cannot connect again.
TEST_F(Runtime, Close_InReadyWithConfirmedDisabledMotorsSendsNothingAndIsFinal) {
  create();
  runtime->connect();
  ASSERT_TRUE(runtime->disable_confirmed());
  runtime->close();
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_DISCONNECTED);
  EXPECT_EQ(backend->disable_motor_calls(motor(0)), 0);
  runtime->close();
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->connect(); }),
            "Runtime was terminally disconnected and cannot reconnect");
}

// Status 1 on motor(1) leaves disable unconfirmed, so close runs a disable that reaches motor(0)
// once and leaves motor(1) at status 0 before disconnecting.
TEST_F(Runtime, Close_WithMotorsNotConfirmedDisabledRunsTheDisableFirst) {
  add_arm(0, 2);
  backend->set_status(motor(1), 1);
  create();
  runtime->connect();
  ASSERT_FALSE(runtime->disable_confirmed());
  runtime->close();
  EXPECT_EQ(backend->disable_motor_calls(motor(0)), 1);
  EXPECT_EQ(backend->status(motor(1)), 0);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_DISCONNECTED);
}

// close throws a std::runtime_error mentioning the failed confirmation, yet the state is already
// DISCONNECTED, and a second close does not throw.
TEST_F(Runtime, Close_ReportsAFailedDisableAfterStoppingTheWorker) {
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  backend->set_disable_behaviour(motor(1), {std::chrono::nanoseconds(0), true, false});
  EXPECT_NE(thrown_message<std::runtime_error>([&] {
              runtime->close();
            }).find("disable feedback confirmation failed"),
            std::string::npos);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_DISCONNECTED);
  runtime->close();
}

// An unknown state such as 9 maps to "UNKNOWN"; operations 0, 10 and 19 all map to "maintenance"
// while 14 and 18 have their own names.
TEST(SafetyRuntimeNames, StatesAndOperations) {
  EXPECT_STREQ(SafetyRuntime::state_name(TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED),
               "PARTIALLY_ENABLED");
  EXPECT_STREQ(SafetyRuntime::state_name(TESSIMOR_RUNTIME_STATE_SAFE_HOLD), "SAFE_HOLD");
  EXPECT_STREQ(SafetyRuntime::state_name(9), "UNKNOWN");
  EXPECT_STREQ(SafetyRuntime::operation_name(18), "set TCP offset");
  EXPECT_STREQ(SafetyRuntime::operation_name(14), "move linear");
  EXPECT_STREQ(SafetyRuntime::operation_name(0), "maintenance");
  EXPECT_STREQ(SafetyRuntime::operation_name(10), "maintenance");
  EXPECT_STREQ(SafetyRuntime::operation_name(19), "maintenance");
}

// The largest float counts as finite; NaN and both infinities do not.
TEST(SafetyRuntimeFinite, RejectsNanAndInfinities) {
  EXPECT_TRUE(SafetyRuntime::finite(std::numeric_limits<float>::max()));
  EXPECT_FALSE(SafetyRuntime::finite(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(SafetyRuntime::finite(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(SafetyRuntime::finite(-std::numeric_limits<float>::infinity()));
}

// The cases run in order on one runtime, so each expected reason depends on earlier rows: COMMAND
// with code 2 leaves the reason empty, MOVE_LINEAR with code 1 sets "move linear failed: bad
// pose", the next four rows (code 2, code 0, empty message) leave it unchanged, and operation 10
// with code 5 replaces it using operation_name.
TEST_F(Runtime, OperationResults_FailuresBecomeTheFaultReasonByTheRules) {
  create();
  struct Case {
    std::uint32_t operation;
    int code;
    const char* message;
    const char* expected_reason;
  };
  const std::vector<Case> cases = {
      {TESSIMOR_OPERATION_COMMAND, 2, "joint failed", ""},
      {TESSIMOR_OPERATION_MOVE_LINEAR, 1, "bad pose", "move linear failed: bad pose"},
      {TESSIMOR_OPERATION_CANCEL_MOTION, 2, "x", "move linear failed: bad pose"},
      {TESSIMOR_OPERATION_STOP_MOTION, 2, "x", "move linear failed: bad pose"},
      {TESSIMOR_OPERATION_CONNECT, 0, "ok", "move linear failed: bad pose"},
      {TESSIMOR_OPERATION_DISABLE, 2, "", "move linear failed: bad pose"},
      {10, 5, "no", "maintenance failed: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Whatever happens to the fault reason, the last result always stores operation, code, message
    // and details as given.
    runtime->record_operation_result(c.operation, c.code, c.message, {"role"});
    EXPECT_EQ(runtime->fault_reason(), c.expected_reason);
    const OperationResult last = runtime->last_operation_result();
    EXPECT_EQ(last.operation, c.operation);
    EXPECT_EQ(last.code, c.code);
    EXPECT_EQ(last.message, c.message);
    EXPECT_EQ(last.details, std::vector<std::string>{"role"});
  }
}

// After estop even a code 1 failure keeps "emergency stop requested", while the message is still
// recorded as the last result.
TEST_F(Runtime, OperationResults_LatchedFaultAndEmergencyStopKeepTheirReason) {
  create();
  runtime->connect();
  runtime->estop();
  runtime->record_operation_result(TESSIMOR_OPERATION_ENABLE, 1, "refused", {});
  EXPECT_EQ(runtime->fault_reason(), "emergency stop requested");
  EXPECT_EQ(runtime->last_operation_result().message, "refused");
}

// Status 3 on motor(0) makes connect latch a fault; a code 2 result keeps its reason, but code 1
// replaces it with "enable failed: invalid".
TEST_F(Runtime, OperationResults_WithLatchedFaultOnlyCodeTwoKeepsTheReason) {
  add_arm(0, 2);
  backend->set_status(motor(0), 3);
  create();
  runtime->connect();
  ASSERT_TRUE(runtime->fault_latched());
  const std::string reason = runtime->fault_reason();
  runtime->record_operation_result(TESSIMOR_OPERATION_ENABLE, 2, "refused", {});
  EXPECT_EQ(runtime->fault_reason(), reason);
  runtime->record_operation_result(TESSIMOR_OPERATION_ENABLE, 1, "invalid", {});
  EXPECT_EQ(runtime->fault_reason(), "enable failed: invalid");
}

}  // namespace
}  // namespace tessimor::test
