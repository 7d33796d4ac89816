// Maintenance operations: configure mode, clear faults and set zero.
#include <cmath>

#include "runtime/runtime_fixture.h"

namespace tessimor::test {
namespace {

// Fixture whose connect_ready brings a two-joint left arm to READY with motor identities
// configured. Each case calls start_over first so that it begins from a fresh runtime.
class Maintenance : public RuntimeFixture {
 protected:
  /// Two left joints with their CAN identities, connected (READY), every native action offered.
  void connect_ready() {
    add_arm(0, 2);
    create();
    configure_joints();
    std::vector<TessimorMotorIdentity> identities;
    for (const TessimorMotorDescriptor& descriptor : descriptors) {
      TessimorMotorState reported{};
      // Each motor's CAN ID is read from the backend's reported state, so the configured
      // identities match what the fake reports.
      backend->get_state(descriptor.handle, &reported);
      identities.push_back({sizeof(TessimorMotorIdentity), descriptor.handle, reported.can_id});
    }
    runtime->configure_motor_identities(identities.data(),
                                        static_cast<std::uint32_t>(identities.size()));
    backend->set_maintenance_capabilities(true, true, true, true);
    runtime->connect();
    ASSERT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  }
};

// Drives each maintenance result code 0–9 from its own arrangement. Each case checks the returned
// code, the recorded operation result, and whether the runtime latches a fault. Non-faulting
// refusals must leave the state as it was, and success returns to READY.
TEST_F(Maintenance, EveryResultCodeWithItsTextAndOutcome) {
  struct Case {
    int code;
    std::function<void(Maintenance&)> arrange;
    // The operation returns the result code that is compared against `code`.
    std::function<int(SafetyRuntime&)> operation;
    std::uint32_t recorded_operation;
    std::string message;
    std::vector<std::string> details;
    // Whether this code latches a fault and moves the runtime to FAULT.
    bool faults;
  };
  auto set_zero = [](SafetyRuntime& r) { return r.set_zero(); };
  auto nothing = [](Maintenance&) {};
  const std::vector<Case> cases = {
      {0, nothing, set_zero, TESSIMOR_OPERATION_SET_ZERO, "", {}, false},
      {1,
       nothing,
       [](SafetyRuntime& r) { return r.configure_mode(3); },
       TESSIMOR_OPERATION_CONFIGURE_MODE,
       "unsupported control mode",
       {},
       false},
      {2,
       [](Maintenance& t) { t.runtime->enable(TESSIMOR_CONTROL_MODE_PV); },
       [](SafetyRuntime& r) { return r.configure_mode(TESSIMOR_CONTROL_MODE_PV); },
       TESSIMOR_OPERATION_CONFIGURE_MODE,
       "configure mode requires Runtime READY",
       {},
       false},
      {3,
       [](Maintenance& t) {
         TessimorDriverTransportHealth health{};
         // A transport reported with only `open` set is unhealthy, and every motor on the channel
         // is named in the details.
         health.open = 1;
         t.backend->set_transport_health(t.side_context(0), health);
       },
       set_zero,
       TESSIMOR_OPERATION_SET_ZERO,
       "CH0 transport unhealthy",
       {"left/l-joint1", "left/l-joint2"},
       true},
      {4,
       [](Maintenance& t) { t.backend->set_missing(t.motor(1), true); },
       [](SafetyRuntime& r) { return r.clear_faults(); },
       TESSIMOR_OPERATION_CLEAR_FAULTS,
       "CH0 feedback code=4, expected=2, received=1, missing=1, missing motor IDs: 2: motors did "
       "not answer; CH0/left/l-joint2 (CAN ID 2): did not return new feedback in the "
       "connect/READY transaction",
       {"left/l-joint2"},
       true},
      {5,
       [](Maintenance& t) { t.backend->set_status(t.motor(0), 1); },
       set_zero,
       TESSIMOR_OPERATION_SET_ZERO,
       "left/l-joint1: motor is not physically disabled",
       {"left/l-joint1"},
       true},
      {6,
       [](Maintenance& t) { t.backend->set_velocity(t.motor(1), 0.06F); },
       [](SafetyRuntime& r) { return r.configure_mode(TESSIMOR_CONTROL_MODE_MIT); },
       TESSIMOR_OPERATION_CONFIGURE_MODE,
       "left/l-joint2: motor is not stationary",
       {"left/l-joint2"},
       false},
      {7,
       [](Maintenance& t) { t.backend->set_native_failure(t.motor(1), "no answer"); },
       set_zero,
       TESSIMOR_OPERATION_SET_ZERO,
       "left/l-joint2: no answer",
       {"left/l-joint2"},
       true},
      {8,
       [](Maintenance& t) {
         // A residual of ±0.03 on both joints exceeds the 0.02 verification threshold. Both joints
         // are reported, in order.
         t.backend->set_zero_residual(t.motor(0), 0.03F);
         t.backend->set_zero_residual(t.motor(1), -0.03F);
       },
       set_zero,
       TESSIMOR_OPERATION_SET_ZERO,
       "left/l-joint1: post-operation verification failed; left/l-joint2: post-operation "
       "verification failed",
       {"left/l-joint1", "left/l-joint2"},
       true},
      {9,
       [](Maintenance& t) { t.backend->set_maintenance_capabilities(true, false, true, true); },
       set_zero,
       TESSIMOR_OPERATION_SET_ZERO,
       "the Runtime was created without native maintenance callbacks",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    start_over();
    connect_ready();
    c.arrange(*this);
    const std::uint32_t before = runtime->state();
    EXPECT_EQ(c.operation(*runtime), c.code);
    const OperationResult result = runtime->last_operation_result();
    EXPECT_EQ(result.operation, c.recorded_operation);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.details, c.details);
    if (c.faults) {
      EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
      EXPECT_TRUE(runtime->fault_latched());
      EXPECT_FALSE(runtime->disable_confirmed());
      // The latched fault reason is the operation name followed by " failed: " and the result
      // message.
      EXPECT_EQ(runtime->fault_reason(),
                std::string(SafetyRuntime::operation_name(c.recorded_operation)) +
                    " failed: " + c.message);
      for (const std::string& role : c.details) {
        const auto faulted = runtime->faulted_roles();
        EXPECT_NE(std::find(faulted.begin(), faulted.end(), role), faulted.end()) << role;
      }
    } else {
      EXPECT_EQ(runtime->state(),
                c.code == 0 ? std::uint32_t{TESSIMOR_RUNTIME_STATE_READY} : before);
      EXPECT_FALSE(runtime->fault_latched());
    }
    if (c.code == 0) {
      EXPECT_TRUE(runtime->disable_confirmed());
    }
  }
}

// Thresholds are inclusive at exactly 0.05 rad/s and 0.02 rad in either sign, as single-precision
// values. The next float above either one fails: velocity with 6, residual with 8.
TEST_F(Maintenance, ThresholdsCompareTheReportedSinglePrecisionValues) {
  struct Case {
    float velocity;
    float residual;
    int code;
  };
  const float over_velocity = std::nextafter(0.05F, 1.0F);
  const float over_position = std::nextafter(0.02F, 1.0F);
  for (const Case& c : std::vector<Case>{{0.05F, 0.02F, 0},
                                         {-0.05F, -0.02F, 0},
                                         {over_velocity, 0.0F, 6},
                                         {0.0F, over_position, 8},
                                         {0.0F, -over_position, 8}}) {
    SCOPED_TRACE(testing::Message() << c.velocity << " rad/s, " << c.residual << " rad");
    start_over();
    connect_ready();
    backend->set_velocity(motor(0), c.velocity);
    backend->set_zero_residual(motor(0), c.residual);
    EXPECT_EQ(runtime->set_zero(), c.code);
  }
}

TEST_F(Maintenance, ConfigureModeSetsEveryMotorsNativeModeAndTheControlMode) {
  // The gripper is added before connect_ready's arm, so it is motor 0 and the joints shift up by
  // one.
  add_described_gripper(0, "left/gripper", 8);
  connect_ready();
  backend->set_communication_timeout(40);
  EXPECT_EQ(runtime->configure_mode(TESSIMOR_CONTROL_MODE_PV), 0);
  // Native mode 2 for PV and 1 for MIT on the joint. The gripper stays at 1 in both, and the
  // configured communication timeout is also written.
  EXPECT_EQ(backend->native_mode(motor(1)), 2U);
  EXPECT_EQ(backend->native_mode(motor(0)), 1U);  // the gripper, added first
  EXPECT_EQ(backend->written_timeout(motor(1)), 40U);
  EXPECT_EQ(runtime->control_mode(), TESSIMOR_CONTROL_MODE_PV);
  EXPECT_EQ(runtime->configure_mode(TESSIMOR_CONTROL_MODE_MIT), 0);
  EXPECT_EQ(backend->native_mode(motor(1)), 1U);
  EXPECT_EQ(runtime->control_mode(), TESSIMOR_CONTROL_MODE_MIT);

  // With the last two capability flags off, configure mode reports code 9 with its own message,
  // and the control mode and READY state are kept.
  backend->set_maintenance_capabilities(true, true, false, false);
  EXPECT_EQ(runtime->configure_mode(TESSIMOR_CONTROL_MODE_PV), 9);
  EXPECT_EQ(runtime->last_operation_result().message,
            "the Runtime was created without native mode configuration callbacks");
  EXPECT_EQ(runtime->control_mode(), TESSIMOR_CONTROL_MODE_MIT);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
}

TEST_F(Maintenance, ConfigureModeForConnectNeedsNoStillnessAndNamesItsFault) {
  connect_ready();
  backend->set_velocity(motor(1), 0.06F);
  // The connect variant accepts a moving motor, and a native failure is recorded as a connect-time
  // fault reason.
  EXPECT_EQ(runtime->configure_mode_for_connect(TESSIMOR_CONTROL_MODE_PV), 0);
  backend->set_native_failure(motor(0), "mode switch refused");
  EXPECT_EQ(runtime->configure_mode_for_connect(TESSIMOR_CONTROL_MODE_PV), 7);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_FAULT);
  EXPECT_EQ(runtime->fault_reason(),
            "connect detected mode configuration failure: left/l-joint1: mode switch refused");
}

TEST_F(Maintenance, ClearFaultsReleasesALatchedFaultAndConfiguresTheModeAgain) {
  connect_ready();
  backend->set_native_failure(motor(1), "no answer");
  // The first call latches a fault through motor 1's native failure. The failure is then cleared
  // so that clear_faults can succeed.
  ASSERT_EQ(runtime->set_zero(), 7);
  ASSERT_EQ(runtime->motor_presence("left/l-joint2"), TESSIMOR_PRESENCE_PRESENT);
  runtime->mark_motor_faulted(motor(1));
  backend->set_native_failure(motor(1), "");
  // A drive fault does not stop clear faults: that is what it clears.
  backend->set_status(motor(1), 5);
  EXPECT_EQ(runtime->clear_faults(), 0);
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_READY);
  EXPECT_FALSE(runtime->fault_latched());
  EXPECT_EQ(runtime->fault_reason(), "");
  EXPECT_TRUE(runtime->faulted_roles().empty());
  EXPECT_EQ(runtime->motor_presence("left/l-joint2"), TESSIMOR_PRESENCE_PRESENT);
  EXPECT_EQ(backend->status(motor(1)), 0U);
  // clear_error, then ensure_mode again.
  EXPECT_EQ(backend->native_calls(motor(1)), 3);
  EXPECT_EQ(backend->native_mode(motor(1)), 2U);

  runtime->estop();
  // After an emergency stop the runtime is no longer READY, so clear_faults refuses with code 2
  // and keeps the estop reason.
  EXPECT_EQ(runtime->clear_faults(), 2);
  EXPECT_EQ(runtime->last_operation_result().message, "clear faults requires Runtime READY");
  EXPECT_EQ(runtime->fault_reason(), "emergency stop requested");
}

TEST_F(Maintenance, ARefusalLeavesAnotherTransactionsFlagAlone) {
  connect_ready();
  SafetyRuntimeTestPeer peer(*runtime);
  // The flag is set as if another hardware transaction were running, so set_zero is refused with
  // code 2 and must not clear the flag.
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
  EXPECT_EQ(runtime->set_zero(), 2);
  bool still_set = false;
  peer.locked([&](SafetyRuntime&) { still_set = peer.hardware_transition(); });
  EXPECT_TRUE(still_set);
  // The flag is reset so that teardown does not see a transaction left running.
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
}

}  // namespace
}  // namespace tessimor::test
