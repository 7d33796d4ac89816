/*
 * Tests of the Vesko motor backend against a simulated two-bus product, driving each backend slot
 * through opaque handles that the product hands out (the resources group, one controller per side,
 * one motor per joint) and then reading back what the simulated buses recorded: host frames,
 * per-motor command history, register values and motor snapshots. Joint j of the batch lives on
 * bus j / 7 as motor id j % 7 + 1, and motor id 8 on bus 0 is the gripper. Each failing call
 * returns a nonzero code and sets an error text that is kept per thread, so several tests first
 * leave a known failure text with fail_once and then check whether a later call replaced it.
 */
#include "product/vesko_motor_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "product/vesko_product_fixture.h"

namespace tessimor::test {
namespace {

// Position-loop Kp register of joints 3 and 4, which ensure_mode reads and, when it differs,
// writes and verifies in position-velocity mode.
constexpr std::uint8_t kKpRegister = 27;

// Reads and writes of register 27 that a motor received.
std::size_t kp_register_accesses(SimulatedMotorBus& bus, std::uint16_t motor_id) {
  // Counts only frames in the motor's command history, so the Kp test can tell a read-only check
  // (2 accesses) from a check that also wrote the register (3 accesses).
  std::size_t accesses = 0;
  for (const HostCommand& command : bus.command_history(motor_id)) {
    const bool register_access = command.kind == HostFrameKind::kRegisterRead ||
                                 command.kind == HostFrameKind::kRegisterWrite;
    if (register_access && command.register_number == kKpRegister) ++accesses;
  }
  return accesses;
}

class VeskoBackend : public ::testing::Test {
 protected:
  // The group, side and motor handles are untyped pointers, as the backend slots take them.
  void* group() { return &product_.resources(); }
  void* side(unsigned s) { return product_.controller(s); }
  void* motor(std::size_t joint) { return product_.joint_motor(joint); }
  std::string text() const { return backend_.last_error_message(); }
  // Sums both buses, so an expected zero shows that neither arm received a frame.
  std::size_t host_frames() {
    return product_.buses.bus(0).host_frames().size() + product_.buses.bus(1).host_frames().size();
  }
  // Leaves a known failure text in place, so that a later call shows whether it touched it.
  void fail_once() {
    // The motor field points at the backend itself, which is no motor of the product, so
    // send_pos_vel refuses the batch; the ASSERT inside this void helper ends only the helper, not
    // the test.
    const TessimorPosVelCommand foreign{&backend_, 0, 0};
    ASSERT_EQ(backend_.send_pos_vel(group(), &foreign, 1), -1);
  }
  SimulatedVeskoProduct product_{true};
  VeskoMotorBackend backend_;
};

TEST_F(VeskoBackend, ConstantSlotsAnswerTheProductsCapabilities) {
  // On a thread of its own: the error text is per thread, and this one has not used it yet
  // (another test on this thread may have left a failure text).
  std::thread([&] {
    EXPECT_TRUE(backend_.has_transport_health());
    EXPECT_TRUE(backend_.can_enable_all());
    EXPECT_TRUE(backend_.can_enable_motor());
    EXPECT_TRUE(backend_.can_clear_error());
    EXPECT_TRUE(backend_.can_set_zero());
    EXPECT_TRUE(backend_.can_ensure_mode());
    EXPECT_TRUE(backend_.can_set_timeout());
    EXPECT_EQ(backend_.communication_timeout_ms(), 500U);
    // Checked on the fresh thread, so "ok" shows that none of the capability queries above set a
    // failure text.
    EXPECT_EQ(text(), "ok");
  }).join();
}

TEST_F(VeskoBackend, NullArgumentsFailAtOnceAndKeepTheErrorText) {
  fail_once();
  TessimorPosVelCommand pv{};
  TessimorMitCommand mit{};
  TessimorMotorState state{};
  TessimorFeedbackStats stats{};
  TessimorDriverTransportHealth health{};
  // One table of named calls lets a single loop cover every slot, with SCOPED_TRACE naming the
  // entry that fails; each entry passes null in exactly one argument.
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"send_pos_vel group", [&] { return backend_.send_pos_vel(nullptr, &pv, 1); }},
      {"send_pos_vel commands", [&] { return backend_.send_pos_vel(group(), nullptr, 1); }},
      {"send_mit group", [&] { return backend_.send_mit(nullptr, &mit, 1); }},
      {"send_mit commands", [&] { return backend_.send_mit(group(), nullptr, 1); }},
      {"disable_all", [&] { return backend_.disable_all(nullptr); }},
      {"enable_all", [&] { return backend_.enable_all(nullptr); }},
      {"get_state state", [&] { return backend_.get_state(motor(0), nullptr); }},
      {"get_state motor", [&] { return backend_.get_state(nullptr, &state); }},
      {"get_feedback_stats stats", [&] { return backend_.get_feedback_stats(motor(0), nullptr); }},
      {"get_feedback_stats motor", [&] { return backend_.get_feedback_stats(nullptr, &stats); }},
      {"get_transport_health health",
       [&] { return backend_.get_transport_health(side(0), nullptr); }},
      {"get_transport_health side",
       [&] { return backend_.get_transport_health(nullptr, &health); }},
      {"disable_motor", [&] { return backend_.disable_motor(nullptr); }},
      {"enable_motor", [&] { return backend_.enable_motor(nullptr); }},
      {"clear_error", [&] { return backend_.clear_error(nullptr); }},
      {"set_zero", [&] { return backend_.set_zero(nullptr); }},
      {"ensure_mode", [&] { return backend_.ensure_mode(nullptr, 2, 100); }},
      {"set_timeout_ms", [&] { return backend_.set_timeout_ms(nullptr, 500); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), -1);
    // This is the text fail_once left, so a null argument returns -1 without replacing it.
    EXPECT_EQ(text(), "command contains a foreign Motor handle");
  }
  EXPECT_EQ(host_frames(), 0U);
}

TEST_F(VeskoBackend, BatchWithNullOrForeignMotorFailsAndSendsNothing) {
  // A second product: its first joint motor is a real motor, but not one of this backend's group.
  SimulatedVeskoProduct other;
  for (void* stranger : {static_cast<void*>(nullptr), static_cast<void*>(other.joint_motor(0))}) {
    // The valid motor comes first, so zero frames afterwards shows the whole batch is checked
    // before anything is sent.
    const std::vector<TessimorPosVelCommand> pv = {{motor(0), 0.1F, 1}, {stranger, 0.1F, 1}};
    const std::vector<TessimorMitCommand> mit = {{motor(0), 0.1F, 0, 5, 1, 0},
                                                 {stranger, 0.1F, 0, 5, 1, 0}};
    EXPECT_EQ(backend_.send_pos_vel(group(), pv.data(), 2), -1);
    EXPECT_EQ(text(), "command contains a foreign Motor handle");
    EXPECT_EQ(backend_.send_mit(group(), mit.data(), 2), -1);
    EXPECT_EQ(text(), "command contains a foreign Motor handle");
  }
  // Nor does a refused batch leave commands behind for the next batch.
  EXPECT_EQ(backend_.send_pos_vel(group(), nullptr, 0), 0) << text();
  EXPECT_EQ(backend_.send_mit(group(), nullptr, 0), 0) << text();
  EXPECT_EQ(host_frames(), 0U);
  EXPECT_EQ(other.buses.bus(0).host_frames().size(), 0U);
}

TEST_F(VeskoBackend, BatchReachesEveryMotorOfBothArmsUnchanged) {
  std::vector<TessimorPosVelCommand> commands;
  for (std::size_t joint = 0; joint < kVeskoArmJoints; ++joint) {
    // Distinct position and velocity per joint, so a command routed to the wrong motor would fail
    // the comparison.
    commands.push_back({motor(joint), 0.01F * static_cast<float>(joint) - 0.05F,
                        0.5F + 0.125F * static_cast<float>(joint)});
  }
  ASSERT_EQ(backend_.send_pos_vel(group(), commands.data(), kVeskoArmJoints), 0) << text();
  EXPECT_EQ(text(), "ok");
  for (std::size_t joint = 0; joint < kVeskoArmJoints; ++joint) {
    SCOPED_TRACE("joint " + std::to_string(joint));
    // For example joint 9 goes to bus 1, motor id 3.
    const auto history = product_.buses.bus(static_cast<unsigned>(joint / 7))
                             .command_history(static_cast<std::uint16_t>(joint % 7 + 1));
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0].kind, HostFrameKind::kPosVel);
    // PV values must arrive exactly equal, while the MIT fields below are only compared within
    // per-field tolerances.
    EXPECT_EQ(history[0].position, commands[joint].position);
    EXPECT_EQ(history[0].velocity, commands[joint].velocity);
  }
  const TessimorMitCommand mit{motor(9), 0.25F, -0.5F, 12, 0.7F, 1.5F};
  // motor(9) is bus 1 id 3, which already holds one PV frame from the batch above, hence the MIT
  // frame is the second entry.
  ASSERT_EQ(backend_.send_mit(group(), &mit, 1), 0) << text();
  const auto history = product_.buses.bus(1).command_history(3);
  ASSERT_EQ(history.size(), 2U);
  EXPECT_EQ(history[1].kind, HostFrameKind::kMit);
  EXPECT_NEAR(history[1].position, 0.25F, 1e-3F);
  EXPECT_NEAR(history[1].velocity, -0.5F, 0.02F);
  EXPECT_NEAR(history[1].kp, 12, 0.2F);
  EXPECT_NEAR(history[1].kd, 0.7F, 0.01F);
  EXPECT_NEAR(history[1].torque, 1.5F, 0.05F);
}

TEST_F(VeskoBackend, EmptyBatchIsABarrierThatFailsOnceAControllerIsClosed) {
  // An empty batch returns 0 and sends no frame while both controllers are open.
  EXPECT_EQ(backend_.send_mit(group(), nullptr, 0), 0) << text();
  EXPECT_EQ(backend_.send_pos_vel(group(), nullptr, 0), 0) << text();
  EXPECT_EQ(text(), "ok");
  EXPECT_EQ(host_frames(), 0U);
  product_.controller(1)->close_bus();
  // After one controller's bus is closed, even an empty batch fails and the text names that
  // controller.
  EXPECT_EQ(backend_.send_mit(group(), nullptr, 0), -1);
  EXPECT_NE(text().find("controller index 1"), std::string::npos) << text();
}

TEST_F(VeskoBackend, FeedbackRequestReportsItsOutcome) {
  // Marks id slots the backend did not write.
  constexpr std::uint32_t kUntouched = 0xDEAD;
  struct Case {
    const char* name;
    std::function<void(SimulatedMotorBus&)> scene;
    std::uint32_t timeout_ms;
    std::uint32_t capacity;
    int result;
    std::string text;
    TessimorFeedbackReport report;
    std::vector<std::uint32_t> ids;
  };
  // Builds a scene that marks the given motor ids as not present on the bus, so they send no fresh
  // feedback.
  const auto absent = [](std::vector<std::uint16_t> ids) {
    return [ids](SimulatedMotorBus& bus) {
      for (const std::uint16_t id : ids)
        bus.update_knobs(id, [](MotorKnobs& k) { k.present = false; });
    };
  };
  // Results by case: 0 complete, 1 invalid request, 2 transport failure, 3 nothing fresh, 4
  // partial. In "partial" five of eight motors are absent, so fresh is 3 and missing 5, but with
  // capacity 2 only ids 1 and 2 are written and the third slot keeps kUntouched. The report fields
  // are struct_size, timeout_ms, requested, fresh and missing_count; a struct_size of 0 in the
  // expectation skips them.
  const std::vector<Case> cases = {
      {"timeout 0", {}, 0, 4, 1, "invalid native feedback request", {}, {kUntouched}},
      {"complete", {}, 50, 4, 0, "ok", {20, 50, 8, 8, 0}, {kUntouched}},
      {"partial",
       absent({1, 2, 4, 6, 8}),
       20,
       2,
       4,
       "fresh feedback is incomplete",
       {20, 20, 8, 3, 5},
       {1, 2, kUntouched}},
      {"none fresh",
       absent({1, 2, 3, 4, 5, 6, 7, 8}),
       20,
       0,
       3,
       "fresh feedback is incomplete",
       {20, 20, 8, 0, 8},
       {kUntouched}},
      {"transport failed",
       [](SimulatedMotorBus& bus) { bus.fail_sends(1, "bus off"); },
       20,
       1,
       2,
       "bus off",
       {20, 20, 8, 0, 8},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh product per case keeps absent motors and failing sends from carrying into the next
    // case, while backend_ and its error text are shared.
    SimulatedVeskoProduct product(true);
    if (c.scene) c.scene(product.buses.bus(0));
    TessimorFeedbackReport report{};
    // Sized to the expected ids and pre-filled, so any slot written beyond the capacity would show
    // up as a mismatch.
    std::vector<std::uint32_t> ids(c.ids.size(), kUntouched);
    EXPECT_EQ(backend_.request_feedback(product.controller(0), c.timeout_ms, &report, ids.data(),
                                        c.capacity),
              c.result);
    EXPECT_EQ(text(), c.text);
    EXPECT_EQ(ids, c.ids);
    if (c.report.struct_size != 0) {
      EXPECT_EQ(report.struct_size, c.report.struct_size);
      EXPECT_EQ(report.timeout_ms, c.report.timeout_ms);
      EXPECT_EQ(report.requested, c.report.requested);
      EXPECT_EQ(report.fresh, c.report.fresh);
      EXPECT_EQ(report.missing_count, c.report.missing_count);
    }
  }
}

TEST_F(VeskoBackend, FeedbackRequestRefusesMissingOutputs) {
  TessimorFeedbackReport report{};
  std::uint32_t id = 0;
  for (const auto& [report_ptr, ids, capacity] :
       {std::tuple{&report, static_cast<std::uint32_t*>(nullptr), 1U},
        std::tuple{static_cast<TessimorFeedbackReport*>(nullptr), &id, 1U}}) {
    fail_once();
    // A null ids array with capacity 1, or a null report, is an invalid request and returns 1.
    EXPECT_EQ(backend_.request_feedback(side(0), 50, report_ptr, ids, capacity), 1);
    EXPECT_EQ(text(), "invalid native feedback request");
  }
  EXPECT_EQ(backend_.request_feedback(nullptr, 50, &report, &id, 1), 1);
  // No room for ids is a valid request.
  EXPECT_EQ(backend_.request_feedback(side(0), 50, &report, nullptr, 0), 0) << text();
}

TEST_F(VeskoBackend, StateAndStatisticsFollowTheLatestFeedback) {
  TessimorMotorState state{};
  // Nonzero presets show that get_state and get_feedback_stats overwrite their outputs even before
  // any feedback.
  state.valid = 7;
  TessimorFeedbackStats stats{};
  stats.feedback_count = 99;
  ASSERT_EQ(backend_.get_state(motor(2), &state), 0);
  ASSERT_EQ(backend_.get_feedback_stats(motor(2), &stats), 0);
  EXPECT_EQ(state.valid, 0U);
  EXPECT_EQ(stats.has_feedback, 0U);
  EXPECT_EQ(stats.feedback_count, 0U);
  EXPECT_EQ(text(), "ok");

  // motor(2) is bus 0 motor id 3, so its position and fault status show up in the state read
  // below.
  product_.buses.bus(0).set_position(3, 0.75F);
  product_.buses.bus(0).set_fault_status(3, 8);
  TessimorFeedbackReport report{};
  // request_feedback with capacity 0 is what updates the latest feedback that get_state reads.
  ASSERT_EQ(backend_.request_feedback(side(0), 100, &report, nullptr, 0), 0) << text();
  ASSERT_EQ(backend_.get_state(motor(2), &state), 0);
  ASSERT_EQ(backend_.get_feedback_stats(motor(2), &stats), 0);
  EXPECT_EQ(state.valid, 1U);
  EXPECT_EQ(state.can_id, 3);
  EXPECT_EQ(state.arbitration_id, 0x13U);
  EXPECT_EQ(state.status, 8);
  EXPECT_NEAR(state.position, 0.75F, 1e-3F);
  EXPECT_EQ(state.mos_temperature, 30);
  EXPECT_EQ(state.rotor_temperature, 32);
  EXPECT_EQ(stats.has_feedback, 1U);
  EXPECT_GE(stats.feedback_count, 1U);

  // The direct read agrees with the two backend reads and leaves the error text alone.
  fail_once();
  TessimorMotorState direct{};
  TessimorFeedbackStats direct_stats{};
  ASSERT_TRUE(read_vesko_motor_state(product_.joint_motor(2), direct, direct_stats));
  EXPECT_EQ(direct.valid, 1U);
  EXPECT_EQ(direct.status, state.status);
  EXPECT_EQ(direct.position, state.position);
  EXPECT_EQ(direct_stats.feedback_count, stats.feedback_count);
  EXPECT_EQ(text(), "command contains a foreign Motor handle");
}

TEST_F(VeskoBackend, DirectStateReadWithoutMotorOrFeedback) {
  TessimorMotorState state{};
  state.valid = 7;
  TessimorFeedbackStats stats{};
  stats.feedback_count = 9;
  // Without a motor the direct read returns false and leaves both outputs as they were.
  EXPECT_FALSE(read_vesko_motor_state(nullptr, state, stats));
  EXPECT_EQ(state.valid, 7U);
  EXPECT_EQ(stats.feedback_count, 9U);
  // A motor with no feedback yet returns true and zeroes the outputs.
  EXPECT_TRUE(read_vesko_motor_state(product_.joint_motor(0), state, stats));
  EXPECT_EQ(state.valid, 0U);
  EXPECT_EQ(stats.feedback_count, 0U);
  EXPECT_EQ(stats.has_feedback, 0U);
}

TEST_F(VeskoBackend, TransportHealthBeforeTrafficAndAfterAFailure) {
  TessimorDriverTransportHealth health{};
  // Preset so that the -1 below shows the field was written, -1 standing for no send so far.
  health.ns_since_send = 5;
  ASSERT_EQ(backend_.get_transport_health(side(0), &health), 0);
  EXPECT_EQ(health.open, 1U);
  EXPECT_EQ(health.healthy, 1U);
  EXPECT_EQ(health.frames_sent, 0U);
  EXPECT_EQ(health.frames_received, 0U);
  EXPECT_EQ(health.ns_since_send, -1);
  EXPECT_EQ(health.ns_since_receive, -1);
  EXPECT_STREQ(health.last_error, "");

  // 300 characters, longer than health.last_error holds: the thread's error text keeps all of it,
  // the health report only the first 255.
  const std::string long_error(300, 'x');
  product_.buses.bus(0).fail_sends(1, long_error);
  EXPECT_EQ(backend_.enable_motor(motor(0)), -1);
  EXPECT_EQ(text(), long_error);
  ASSERT_EQ(backend_.get_transport_health(side(0), &health), 0);
  EXPECT_EQ(health.healthy, 0U);
  EXPECT_EQ(health.send_errors, 1U);
  EXPECT_EQ(std::string(health.last_error), long_error.substr(0, 255));
}

TEST_F(VeskoBackend, MotorOperationsReachTheirMotor) {
  struct Case {
    const char* name;
    std::function<int()> call;
    std::uint16_t motor_id;
    HostFrameKind kind;
  };
  // motor(k) is bus 0 motor id k + 1; the whole-side operations are checked through the last frame
  // of the gripper, id 8.
  const std::vector<Case> cases = {
      {"enable_motor", [&] { return backend_.enable_motor(motor(1)); }, 2, HostFrameKind::kEnable},
      {"disable_motor", [&] { return backend_.disable_motor(motor(1)); }, 2,
       HostFrameKind::kDisable},
      {"clear_error", [&] { return backend_.clear_error(motor(3)); }, 4,
       HostFrameKind::kClearError},
      {"set_zero", [&] { return backend_.set_zero(motor(4)); }, 5, HostFrameKind::kSetZero},
      {"set_timeout_ms", [&] { return backend_.set_timeout_ms(motor(5), 100); }, 6,
       HostFrameKind::kRegisterWrite},
      {"enable_all", [&] { return backend_.enable_all(side(0)); }, 8, HostFrameKind::kEnable},
      {"disable_all", [&] { return backend_.disable_all(side(0)); }, 8, HostFrameKind::kDisable},
  };
  // Cases run in order and share one product, so disable_all runs last and the gripper ends
  // disabled, as the final check expects.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.call(), 0) << text();
    EXPECT_EQ(text(), "ok");
    const auto history = product_.buses.bus(0).command_history(c.motor_id);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().kind, c.kind);
  }
  EXPECT_EQ(product_.buses.bus(0).snapshot(8).enabled, false);
}

TEST_F(VeskoBackend, SetTimeoutWritesTwentyTicksPerMillisecond) {
  ASSERT_EQ(backend_.set_timeout_ms(motor(0), 500), 0) << text();
  // 500 ms is written as 10000 in register 9 of motor id 1: 20 per millisecond.
  EXPECT_EQ(u32_from_bytes(product_.buses.bus(0).register_value(1, 9).data()), 10000U);
}

TEST_F(VeskoBackend, FailureTextBelongsToTheThreadThatFailed) {
  ASSERT_EQ(backend_.enable_motor(motor(0)), 0);
  // On the motor just enabled, set_zero fails, which leaves a failure text on this thread.
  ASSERT_EQ(backend_.set_zero(motor(0)), -1);
  const std::string failure = text();
  EXPECT_NE(failure, "ok");
  std::string other_thread_text;
  // A thread that has not failed reads "ok", and this thread keeps its own failure.
  std::thread([&] { other_thread_text = backend_.last_error_message(); }).join();
  EXPECT_EQ(other_thread_text, "ok");
  EXPECT_EQ(text(), failure);
}

TEST_F(VeskoBackend, PositionVelocityModeSetsAndVerifiesTheKpOfJointsThreeAndFour) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::uint16_t motor_id;
    std::uint32_t mode;
    float kp;
    RegisterWriteFault write;
    int result;
    std::string text;
    std::size_t kp_accesses;  // reads and writes of register 27
    std::uint64_t stores;
  };
  const std::string kJ3 = "J3 PV position-loop Kp readback verification failed";
  const std::string kJ4 = "J4 PV position-loop Kp readback verification failed";
  // Only motor ids 3 and 4 in mode 2 touch register 27. A Kp already within tolerance of 198 is
  // only checked (no store); 150 and NaN are written to 198 and stored once; with the kNotKept
  // write fault the readback fails and the call returns -1 with the joint's text. Mode 1, the
  // other joints and the gripper never touch the register.
  const std::vector<Case> cases = {
      {"within tolerance", 3, 2, 198.00005F, RegisterWriteFault::kNone, 0, "ok", 2, 0},
      {"off, written", 3, 2, 150, RegisterWriteFault::kNone, 0, "ok", 3, 1},
      {"off, not kept", 3, 2, 150, RegisterWriteFault::kNotKept, -1, kJ3, 3, 1},
      {"NaN, written", 4, 2, nan, RegisterWriteFault::kNone, 0, "ok", 3, 1},
      {"NaN, not kept", 4, 2, nan, RegisterWriteFault::kNotKept, -1, kJ4, 3, 1},
      {"MIT", 3, 1, 150, RegisterWriteFault::kNone, 0, "ok", 0, 0},
      {"joint 1", 1, 2, 150, RegisterWriteFault::kNone, 0, "ok", 0, 0},
      {"joint 2", 2, 2, 150, RegisterWriteFault::kNone, 0, "ok", 0, 0},
      {"joint 5", 5, 2, 150, RegisterWriteFault::kNone, 0, "ok", 0, 0},
      {"joint 7", 7, 2, 150, RegisterWriteFault::kNone, 0, "ok", 0, 0},
      {"gripper", 8, 2, 150, RegisterWriteFault::kNone, 0, "ok", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedVeskoProduct product(true);
    SimulatedMotorBus& bus = product.buses.bus(0);
    bus.set_register_f32(c.motor_id, kKpRegister, c.kp);
    bus.update_knobs(c.motor_id,
                     [&](MotorKnobs& k) { k.register_faults[kKpRegister].write = c.write; });
    // The gripper handle comes from the product's resources; joint motors are indexed from zero,
    // so id 3 is joint_motor(2).
    void* handle = c.motor_id == 8 ? static_cast<void*>(product.resources().grippers[0])
                                   : static_cast<void*>(product.joint_motor(c.motor_id - 1U));
    EXPECT_EQ(backend_.ensure_mode(handle, c.mode, 100), c.result);
    EXPECT_EQ(text(), c.text);
    EXPECT_EQ(kp_register_accesses(bus, c.motor_id), c.kp_accesses);
    EXPECT_EQ(bus.snapshot(c.motor_id).store_count, c.stores);
    // The requested mode is set even when the Kp verification fails.
    EXPECT_EQ(bus.snapshot(c.motor_id).control_mode, c.mode);
    // Only a successful call that touched the register must leave it at 198.
    if (c.result == 0 && c.kp_accesses > 0) {
      EXPECT_NEAR(f32_from_bytes(bus.register_value(c.motor_id, kKpRegister).data()), 198, 1e-4);
    }
  }
}

}  // namespace
}  // namespace tessimor::test
