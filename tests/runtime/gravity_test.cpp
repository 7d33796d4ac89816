// Gravity compensation: the blend and the joint command over plain values, binding arms to robot
// models, start and stop with their refusals, and the gravity cycle in a runtime over the fake
// backend, with the periods driven at exact times.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "model/robot_model.h"
#include "product/vesko_tables.h"
#include "runtime/gravity_compensation.h"
#include "runtime/trajectory_fixture.h"

namespace tessimor::test {
namespace {

using std::chrono::milliseconds;

TEST(GravityBlend, WeightsOfThePhases) {
  struct Case {
    std::uint32_t phase;
    float start_blend;
    int elapsed_ms;
    std::int64_t transition_ms;
    float progress;
    float gravity;
    float hold;
  };
  // Entering carries the whole gravity torque from its first cycle while the hold fades out.
  for (const Case& c : {Case{kGravityEntering, 0.0F, 0, 500, 0.0F, 1.0F, 1.0F},
                        Case{kGravityEntering, 0.0F, 250, 500, 0.5F, 1.0F, 0.5F},
                        Case{kGravityEntering, 0.2F, 250, 500, 0.5F, 1.0F, 0.4F},
                        Case{kGravityEntering, 0.0F, 900, 500, 1.0F, 1.0F, 0.0F},
                        Case{kGravityEntering, 0.0F, 0, 0, 1.0F, 1.0F, 0.0F},
                        Case{kGravitySteady, 0.0F, 0, 500, 1.0F, 1.0F, 0.0F},
                        Case{kGravityLeaving, 0.5F, 0, 500, 0.0F, 0.5F, 0.5F},
                        Case{kGravityLeaving, 1.0F, 100, 500, 0.2F, 0.8F, 0.2F},
                        Case{kGravityLeaving, 1.0F, 500, 500, 1.0F, 0.0F, 1.0F}}) {
    const GravityBlend blend =
        gravity_blend(c.phase, c.start_blend, milliseconds(c.elapsed_ms), c.transition_ms);
    EXPECT_FLOAT_EQ(blend.progress, c.progress) << c.phase << " " << c.elapsed_ms;
    EXPECT_FLOAT_EQ(blend.gravity, c.gravity) << c.phase << " " << c.elapsed_ms;
    EXPECT_NEAR(blend.hold, c.hold, 1e-6) << c.phase << " " << c.elapsed_ms;
  }
  // Leaving starts from the gravity torque in force: all of it, but while leaving already.
  const GravityBlend half = gravity_blend(kGravityEntering, 0.0F, milliseconds(250), 500);
  EXPECT_FLOAT_EQ(gravity_leaving_start(kGravityEntering, half), 1.0F);
  EXPECT_FLOAT_EQ(gravity_leaving_start(kGravitySteady, GravityBlend{}), 1.0F);
  EXPECT_FLOAT_EQ(gravity_leaving_start(kGravityLeaving, half), 1.0F);
}

TEST(GravityBlend, JointCommandHoldsWhileTheHoldWeighsAndFloatsAfterwards) {
  char motor = 0;
  const GravityBlend entering = gravity_blend(kGravityEntering, 0.0F, milliseconds(125), 500);
  const TessimorMitCommand blended =
      gravity_joint_command(&motor, 0.3F, 0.2F, 4.0, -1.0F, 1.35F, 8.0F, 2.0F, entering);
  EXPECT_FLOAT_EQ(blended.position, 0.2F);  // the snapshot
  EXPECT_FLOAT_EQ(blended.kp, 6.0F);
  EXPECT_FLOAT_EQ(blended.kd, 1.5F);
  EXPECT_FLOAT_EQ(blended.feedforward_torque, -1.35F * 4.0F);
  EXPECT_EQ(blended.velocity, 0.0F);
  const TessimorMitCommand steady =
      gravity_joint_command(&motor, 0.3F, 0.2F, 4.0, -1.0F, 1.35F, 8.0F, 2.0F, GravityBlend{});
  EXPECT_FLOAT_EQ(steady.position, 0.3F);  // where the arm is
  EXPECT_EQ(steady.kp, 0.0F);
  EXPECT_EQ(steady.kd, 0.0F);
  EXPECT_FLOAT_EQ(steady.feedforward_torque, -1.35F * 4.0F);
}

class Gravity : public TrajectoryFixture {
 protected:
  /// Both arms bound, connected and enabled in `mode`, with torque limits high enough that the
  /// limiter leaves gravity torques alone.
  void enabled(std::uint32_t mode = TESSIMOR_CONTROL_MODE_MIT, bool left = true, bool right = true,
               const std::array<float, 7>* left_torque_limits = nullptr) {
    if (left) add_arm(0, 7);
    if (right) add_arm(1, 7);
    create();
    auto configs = joint_configs();
    for (std::size_t i = 0; i < configs.size(); ++i) {
      configs[i].torque_limit =
          left && left_torque_limits != nullptr && i < 7 ? (*left_torque_limits)[i] : 500.0F;
    }
    runtime->configure_joints(configs.data(), static_cast<std::uint32_t>(configs.size()));
    bind_gravity();
    runtime->connect();
    runtime->enable(mode);
  }

  /// Starts with `transition_ms` and freezes the worker; returns the phase start.
  TimePoint start_frozen(std::uint32_t transition_ms) {
    const TessimorGravityCompensationConfig config{8, transition_ms};
    runtime->start_gravity_compensation(&config);
    return SafetyRuntimeTestPeer(*runtime).freeze_gravity();
  }

  /// The arm part of the last batch sent.
  std::vector<TessimorMitCommand> last_batch() { return backend->batches().back().mit_commands; }

  /// The model's gravity torques of the arm on `side` at its motors' present positions, turned
  /// into motor torques the way the gravity cycle does.
  std::array<float, 7> expected_torques(std::uint32_t side, std::size_t first_motor) {
    RobotModel model("vesko_v1_0", side, false);
    std::array<double, 7> q{};
    for (std::size_t j = 0; j < 7; ++j) {
      q[j] = kVeskoJointDirection[7 * side + j] * backend->position(motor(first_motor + j));
    }
    std::array<double, 7> g{};
    model.gravity(q.data(), 7, g.data(), 7);
    std::array<float, 7> torques{};
    for (std::size_t j = 0; j < 7; ++j) {
      torques[j] = kVeskoJointDirection[7 * side + j] * kVeskoGravityTorqueScales[j] *
                   static_cast<float>(g[j]);
    }
    return torques;
  }

  bool cycle(TimePoint now, std::string* error = nullptr) {
    std::string text;
    const bool ok = SafetyRuntimeTestPeer(*runtime).gravity_cycle(now, text);
    if (error != nullptr) *error = text;
    return ok;
  }
};

TEST_F(Gravity, BindingMapsTheJointsAndRefusesBadBindings) {
  add_arm(0, 7);
  add_arm(1, 6);
  create();
  const auto binding = [](std::uint32_t side, std::uint32_t model_side, const char* id,
                          std::uint32_t size = 76) {
    TessimorGravityProductBinding b{};
    b.struct_size = size;
    b.runtime_side = side;
    b.model_side = model_side;
    std::strncpy(b.product_id, id, sizeof(b.product_id) - 1);
    return b;
  };
  struct Case {
    std::vector<TessimorGravityProductBinding> bindings;
    const char* message;
  };
  for (const Case& c : {
           Case{{binding(0, 0, "vesko_v1_0")},
                "gravity product bindings must cover every active arm side exactly once"},
           Case{{binding(0, 0, "vesko_v1_0", 72), binding(1, 1, "vesko_v1_0")},
                "invalid gravity product binding"},
           Case{{binding(2, 0, "vesko_v1_0"), binding(1, 1, "vesko_v1_0")},
                "invalid gravity product binding"},
           Case{{binding(0, 2, "vesko_v1_0"), binding(1, 1, "vesko_v1_0")},
                "invalid gravity product binding"},
           Case{{binding(0, 0, ""), binding(1, 1, "vesko_v1_0")},
                "invalid gravity product binding"},
           Case{{binding(0, 0, "vesko_v1_0"), binding(0, 1, "vesko_v1_0")},
                "invalid gravity product binding"},
           Case{{binding(0, 0, "vesko_v2_0"), binding(1, 1, "vesko_v1_0")},
                "unsupported robot product_id: vesko_v2_0"},
           Case{{binding(0, 0, "vesko_v1_0"), binding(1, 1, "vesko_v1_0")},
                "gravity compensation requires exactly seven arm joints per bound side"},
       }) {
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                runtime->configure_gravity_products(c.bindings.data(),
                                                    static_cast<unsigned>(c.bindings.size()));
              }),
              c.message);
  }
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->configure_gravity_products(nullptr, 2); }),
            "gravity product bindings must cover every active arm side exactly once");
  EXPECT_TRUE(SafetyRuntimeTestPeer(*runtime).gravity_arms().empty());
}

TEST_F(Gravity, ArmRolesMustEndInUniqueJointNumbers) {
  for (const char* bad : {"left/l-joint8", "left/l-joint07", "left/l-spare-joint3"}) {
    start_over();
    add_arm(0, 7);
    std::strncpy(descriptors[3].role, bad, sizeof(descriptors[3].role) - 1);
    create();
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { bind_gravity(); }),
              "gravity arm roles must end in unique joint1..joint7 names")
        << bad;
  }
  // The product's roles map joint1 to index 0, in the model side's directions.
  start_over();
  add_arm(1, 7);
  std::swap(descriptors[0], descriptors[6]);
  create();
  bind_gravity();
  const std::vector<GravityArm> arms = SafetyRuntimeTestPeer(*runtime).gravity_arms();
  ASSERT_EQ(arms.size(), 1U);
  EXPECT_EQ(arms[0].side, 1U);
  EXPECT_EQ(arms[0].motors[0], motor(0));
  EXPECT_EQ(arms[0].motors[6], motor(6));
  EXPECT_FLOAT_EQ(arms[0].directions[0], -1.0F);
  EXPECT_FLOAT_EQ(arms[0].torque_scales[2], 28.0F / 27.0F);
  configure_joints();
  runtime->connect();
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { bind_gravity(); }),
            "gravity product bindings are fixed after connect");
}

TEST_F(Gravity, StartRefusalsInTheirOrder) {
  enabled(TESSIMOR_CONTROL_MODE_PV);
  const TessimorGravityCompensationConfig wrong_size{12, 0};
  const TessimorGravityCompensationConfig too_long{8, 60001};
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->start_gravity_compensation(&wrong_size); }),
            "gravity compensation config struct_size does not match");
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->start_gravity_compensation(&too_long); }),
            "gravity compensation transition_ms exceeds 60000");
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->start_gravity_compensation(nullptr); }),
      "gravity compensation requires MIT control mode");
  runtime->disable();
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->start_gravity_compensation(nullptr); }),
      "gravity compensation requires an enabled Runtime");
  runtime->enable(TESSIMOR_CONTROL_MODE_MIT);
  runtime->start_bimanual_follow(0);
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->start_gravity_compensation(nullptr); }),
      "gravity compensation cannot replace active bimanual follow");
  runtime->stop_bimanual_follow();
  start(move_by(TESSIMOR_CONTROL_MODE_MIT, 0, 0.1F, 10.0));
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->start_gravity_compensation(nullptr); }),
      "gravity compensation cannot replace an active trajectory");
  runtime->cancel_all_motions();
  // A joint powered off by role leaves the runtime PARTIALLY_ENABLED.
  ASSERT_TRUE(power({"r-joint3"}, false));
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->start_gravity_compensation(nullptr); }),
      "gravity compensation requires an enabled Runtime");
  runtime->enable(TESSIMOR_CONTROL_MODE_MIT);
  // A joint that reports disabled while the runtime is ENABLED. No host operation leaves it so for
  // long (the worker's next cycle fails on it), so the worker is told to leave it alone.
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.powered_off().push_back(motor(9)); });
  backend->set_status(motor(9), 0);
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->start_gravity_compensation(nullptr); }),
      "right/r-joint3: gravity compensation requires finite enabled feedback");
  backend->set_status(motor(9), 1);
  peer.locked([&](SafetyRuntime&) { peer.powered_off().clear(); });
  const TessimorGravityCompensationConfig longest{8, 60000};
  runtime->start_gravity_compensation(&longest);
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->start_gravity_compensation(nullptr); }),
      "gravity compensation is already active");
  // While it runs, arm commands are refused and gripper commands would be accepted.
  const auto commands = mit_hold();
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->submit_mit(commands.data(), 14); }),
            "arm commands are owned by active gravity compensation");
}

TEST_F(Gravity, StartNeedsModels) {
  add_arm(0, 7);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->start_gravity_compensation(nullptr); }),
      "gravity product models are not configured");
  // A refused start changes nothing.
  const TessimorGravityCompensationStatus status = runtime->gravity_compensation_status();
  EXPECT_EQ(status.active, 0U);
  EXPECT_EQ(status.struct_size, 88U);
}

// A completed motion holding its last sample is ended before gravity compensation takes the arms,
// so that its arrival check cannot reopen it.
TEST_F(Gravity, StartEndsACompletedMotion) {
  enabled();
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) {
    peer.active_motion().id = 4;
    peer.active_motion().state = TESSIMOR_MOTION_STATE_COMPLETED;
  });
  runtime->start_gravity_compensation(nullptr);
  const TessimorMotionStatus status = runtime->motion_status(4);
  EXPECT_EQ(status.state, static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_CANCELLED));
  EXPECT_STREQ(status.message, "completed trajectory replaced by gravity compensation");
  EXPECT_EQ(runtime->gravity_compensation_status().phase, 1U);
}

// The hold at the start positions carries none of the arm's weight, so the gravity torque carries
// all of it from the first cycle while the hold's stiffness fades out.
TEST_F(Gravity, EnteringFadesTheStiffHoldOutUnderTheWholeGravityTorque) {
  enabled();
  const std::array<float, 7> left = expected_torques(0, 0);
  const TimePoint t0 = start_frozen(500);
  ASSERT_TRUE(cycle(t0));
  const std::uint64_t cycles = runtime->gravity_compensation_status().control_cycles;
  auto batch = last_batch();
  ASSERT_EQ(batch.size(), 14U);
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_FLOAT_EQ(batch[j].position, 0.1F * static_cast<float>(j));
    EXPECT_FLOAT_EQ(batch[j].kp, 5.0F);
    EXPECT_FLOAT_EQ(batch[j].kd, 1.0F);
    EXPECT_NEAR(batch[j].feedforward_torque, left[j], 1e-5F);
  }
  ASSERT_TRUE(cycle(t0 + milliseconds(250)));
  batch = last_batch();
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_FLOAT_EQ(batch[j].kp, 2.5F);
    EXPECT_NEAR(batch[j].feedforward_torque, left[j], 1e-5F);
  }
  TessimorGravityCompensationStatus status = runtime->gravity_compensation_status();
  EXPECT_EQ(status.phase, 1U);
  EXPECT_FLOAT_EQ(status.transition_progress, 0.5F);
  EXPECT_EQ(status.control_cycles, cycles + 1);
  EXPECT_EQ(status.arm_count, 2U);
  // Complete: steady, no stiffness, the full torque at the present position.
  backend->set_position(motor(2), 0.25F);
  ASSERT_TRUE(cycle(t0 + milliseconds(500)));
  status = runtime->gravity_compensation_status();
  EXPECT_EQ(status.phase, 2U);
  EXPECT_FLOAT_EQ(status.transition_progress, 1.0F);
  batch = last_batch();
  const std::array<float, 7> moved = expected_torques(0, 0);
  const std::array<float, 7> right = expected_torques(1, 7);
  EXPECT_FLOAT_EQ(batch[2].position, 0.25F);
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_EQ(batch[j].kp, 0.0F);
    EXPECT_NEAR(batch[j].feedforward_torque, moved[j], 1e-5F);
    EXPECT_NEAR(batch[7 + j].feedforward_torque, right[j], 1e-5F);
    EXPECT_FLOAT_EQ(status.feedforward_torque[7 + j], batch[7 + j].feedforward_torque);
  }
  SafetyRuntimeTestPeer(*runtime).thaw();
}

TEST_F(Gravity, LeavingStartsFromTheWholeTorqueAndEndsInAStiffHold) {
  enabled();
  const TimePoint t0 = start_frozen(500);
  ASSERT_TRUE(cycle(t0 + milliseconds(250)));
  // Stop at e = 0.5 (a stop is refused during a hardware transaction, so the worker runs for it):
  // the torque does not jump, and the hold at the stop's positions stiffens from nothing.
  SafetyRuntimeTestPeer peer(*runtime);
  backend->set_motion_model(false);
  peer.set_gravity_phase_start(SafetyRuntime::Clock::now() - milliseconds(250));
  peer.thaw();
  runtime->stop_gravity_compensation();
  const TimePoint t1 = peer.freeze_gravity();
  TessimorGravityCompensationStatus status = runtime->gravity_compensation_status();
  EXPECT_EQ(status.phase, 3U);
  EXPECT_LE(status.transition_progress, 0.1F);
  // The arm moved after the stop: the torque follows the pose, the hold stays at the stop's.
  backend->set_position(motor(1), 0.5F);
  const std::array<float, 7> left = expected_torques(0, 0);
  ASSERT_TRUE(cycle(t1));
  auto batch = last_batch();
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_NEAR(batch[j].feedforward_torque, left[j], 0.1F * std::fabs(left[j]) + 1e-5F);
    EXPECT_NEAR(batch[j].kp, 0.0F, 0.5F);
  }
  ASSERT_TRUE(cycle(t1 + milliseconds(500)));
  status = runtime->gravity_compensation_status();
  EXPECT_EQ(status.active, 0U);
  EXPECT_EQ(status.phase, 0U);
  EXPECT_EQ(status.feedforward_torque[0], 0.0F);
  EXPECT_GE(status.control_cycles, 3U);
  // The persistent hold at the stop-time positions with the direct gains.
  const ArmMailbox& hold = peer.active_mailbox();
  EXPECT_TRUE(hold.valid);
  EXPECT_FALSE(hold.promote);
  EXPECT_EQ(hold.lifetime, static_cast<std::uint32_t>(TESSIMOR_COMMAND_LIFETIME_PERSISTENT));
  ASSERT_EQ(hold.mit_commands.size(), 14U);
  EXPECT_FLOAT_EQ(hold.mit_commands[1].position, 0.1F);  // before the motor moved
  EXPECT_FLOAT_EQ(hold.mit_commands[1].kp, 5.0F);
  EXPECT_EQ(hold.mit_commands[1].feedforward_torque, 0.0F);
  peer.thaw();
  // A second stop while off does nothing.
  EXPECT_NO_THROW(runtime->stop_gravity_compensation());
}

// In DEGRADED the limiter allows a quarter of each joint's torque limit, so gravity torques within
// the limit but above its quarter are limited and counted.
TEST_F(Gravity, DegradedLimitsTheGravityTorquesToAQuarter) {
  add_arm(0, 7);
  const std::array<float, 7> torques = expected_torques(0, 0);
  start_over();
  std::array<float, 7> limits{};
  for (std::size_t j = 0; j < 7; ++j) limits[j] = std::max(1.5F * std::fabs(torques[j]), 0.01F);
  enabled(TESSIMOR_CONTROL_MODE_MIT, true, true, &limits);
  const TimePoint t0 = start_frozen(500);
  ASSERT_TRUE(cycle(t0 + milliseconds(600)));
  EXPECT_EQ(runtime->mit_torque_limit_stats().limited_joint_mask, 0U);
  const std::uint64_t limited_cycles = runtime->mit_torque_limit_stats().limited_cycle_count;
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.state() = TESSIMOR_RUNTIME_STATE_DEGRADED; });
  ASSERT_TRUE(cycle(t0 + milliseconds(610)));
  const TessimorMitTorqueLimitStats stats = runtime->mit_torque_limit_stats();
  EXPECT_EQ(stats.limited_cycle_count, limited_cycles + 1);
  const auto batch = last_batch();
  for (std::size_t j = 0; j < 7; ++j) {
    if (std::fabs(torques[j]) < 0.01F) continue;
    EXPECT_NE(stats.limited_joint_mask & (std::uint64_t{1} << j), 0U) << j;
    EXPECT_LE(std::fabs(batch[j].feedforward_torque), 0.25F * limits[j] + 1e-5F) << j;
  }
  peer.thaw();
}

TEST_F(Gravity, AFailedSendIsCountedAndTheNextGoodCycleResetsIt) {
  enabled();
  const TimePoint t0 = start_frozen(500);
  backend->fail_sends(1, "CAN down");
  std::string error;
  EXPECT_FALSE(cycle(t0 + milliseconds(600), &error));
  EXPECT_EQ(error, "CAN down");
  EXPECT_EQ(runtime->send_failure_count(), 1U);
  EXPECT_EQ(runtime->gravity_compensation_status().phase, 1U);
  ASSERT_TRUE(cycle(t0 + milliseconds(600)));
  EXPECT_EQ(runtime->send_failure_count(), 0U);
  EXPECT_EQ(runtime->gravity_compensation_status().phase, 2U);
  // A joint without usable feedback fails the period without counting a send failure.
  backend->set_status(motor(4), 0);
  EXPECT_FALSE(cycle(t0 + milliseconds(700), &error));
  EXPECT_EQ(error, "left/l-joint5: gravity compensation requires finite enabled feedback");
  EXPECT_EQ(runtime->send_failure_count(), 0U);
  SafetyRuntimeTestPeer(*runtime).thaw();
}

TEST_F(Gravity, OneBoundArmFillsOnlyItsOwnStatusEntries) {
  enabled(TESSIMOR_CONTROL_MODE_MIT, false);
  const TimePoint t0 = start_frozen(500);
  ASSERT_TRUE(cycle(t0 + milliseconds(600)));
  const TessimorGravityCompensationStatus status = runtime->gravity_compensation_status();
  EXPECT_EQ(status.arm_count, 1U);
  EXPECT_EQ(last_batch().size(), 7U);
  EXPECT_NE(status.feedforward_torque[1], 0.0F);
  for (std::size_t k = 7; k < 14; ++k) EXPECT_EQ(status.feedforward_torque[k], 0.0F);
  SafetyRuntimeTestPeer(*runtime).thaw();
}

// The worker floats the arms and brings them back to a hold, the grippers riding along.
TEST_F(Gravity, TheWorkerEntersAndLeavesWithTheGripperInTheBatch) {
  void* gripper = add_gripper(0, 2.0F);
  enabled(TESSIMOR_CONTROL_MODE_MIT, true, false);
  const TessimorGravityCompensationConfig config{8, 20};
  runtime->start_gravity_compensation(&config);
  EXPECT_EQ(runtime->state(), static_cast<std::uint32_t>(TESSIMOR_RUNTIME_STATE_RUNNING));
  ASSERT_TRUE(wait_until([&] { return runtime->gravity_compensation_status().phase == 2; }));
  const TessimorGripperCommand close{sizeof(TessimorGripperCommand), gripper, 500.0F, 1000.0F, 5};
  runtime->set_gripper_commands(&close, 1, TESSIMOR_GRIPPER_MODE_PROTECTED);
  backend->clear_batches();
  // When the gripper period falls into the same tick, the gripper leads the gravity batch.
  const auto merged = [&] {
    for (const auto& batch : backend->batches()) {
      if (batch.mit_commands.size() == 8 && batch.mit_commands.front().motor == gripper) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(wait_until(merged));
  runtime->stop_gravity_compensation();
  ASSERT_TRUE(wait_until([&] { return runtime->gravity_compensation_status().active == 0; }));
  EXPECT_EQ(runtime->state(), static_cast<std::uint32_t>(TESSIMOR_RUNTIME_STATE_RUNNING));
}

}  // namespace
}  // namespace tessimor::test
