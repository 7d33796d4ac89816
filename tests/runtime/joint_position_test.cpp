// Ordinary reference stepping (MIT step, PV profile with settling), the follow derivation and the
// installation of ordinary joint position commands.
#include <cmath>
#include <functional>
#include <mutex>

#include "runtime/runtime_fixture.h"

namespace tessimor::test {
namespace {

// Fixture with one arm of two enabled joints at position 0; each test builds its own mailbox and
// steps it through the peer, so no control thread is involved.
class OrdinaryStepping : public RuntimeFixture {
 protected:
  void SetUp() override {
    add_arm(0, 2);
    create();
    configure_joints();
    for (std::size_t i = 0; i < 2; ++i) {
      backend->set_status(motor(i), 1);
      backend->set_position(motor(i), 0.0F);
    }
    peer = std::make_unique<SafetyRuntimeTestPeer>(*runtime);
  }

  // Builds a one-joint MIT mailbox whose first command starts at 0 with kp 10. `velocity` becomes
  // the reference velocity that bounds each step, and `direct` selects jumping straight to the
  // target instead.
  ArmMailbox mit_mailbox(float target, float velocity, bool direct) {
    ArmMailbox mailbox;
    mailbox.valid = true;
    mailbox.ordinary = true;
    mailbox.direct_mit = direct;
    mailbox.max_reference_velocity = velocity;
    // The command carries a nonzero velocity of 0.3 and a feedforward torque of 0.5. The stepping
    // test expects both to read 0 after a step.
    mailbox.mit_commands = {{motor(0), 0.0F, 0.3F, 10.0F, 1.0F, 0.5F}};
    mailbox.targets = {target};
    return mailbox;
  }

  // Builds a two-joint PV mailbox at rest with acceleration 6 and velocity limit 0.2. At one 0.002
  // s period, velocity can therefore grow by 6 × 0.002 = 0.012 per period.
  ArmMailbox pv_mailbox(float target) {
    ArmMailbox mailbox;
    mailbox.valid = true;
    mailbox.ordinary = true;
    mailbox.max_reference_acceleration = 6.0F;
    mailbox.pv_velocity_limit = 0.2F;
    mailbox.pv_commands = {{motor(0), 0.0F, 0.2F}, {motor(1), 0.0F, 0.2F}};
    mailbox.targets = {target, target};
    // The three reference vectors must match the target count; shortening any of them makes
    // stepping throw as inconsistent.
    mailbox.reference_positions = {0.0F, 0.0F};
    mailbox.reference_velocities = {0.0F, 0.0F};
    mailbox.pv_reference_velocities = {0.0F, 0.0F};
    return mailbox;
  }

  std::unique_ptr<SafetyRuntimeTestPeer> peer;
};

TEST_F(OrdinaryStepping, MitStepsTheReferenceAtTheReferenceVelocity) {
  for (bool degraded : {false, true}) {
    SCOPED_TRACE(degraded);
    // At 1 rad/s and a 0.002 s period a step is 0.002 rad. Degraded stepping moves a quarter of
    // that, 0.0005 rad.
    const float step = degraded ? 0.0005F : 0.002F;
    ArmMailbox mailbox = mit_mailbox(0.1F, 1.0F, false);
    peer->step_ordinary_mit(mailbox, degraded);
    EXPECT_NEAR(mailbox.mit_commands[0].position, step, 1e-7);
    EXPECT_FLOAT_EQ(mailbox.mit_commands[0].velocity, 0.0F);
    EXPECT_FLOAT_EQ(mailbox.mit_commands[0].feedforward_torque, 0.0F);
    EXPECT_FLOAT_EQ(mailbox.mit_commands[0].kp, 10.0F);
    int periods = 1;
    // Exact float equality is intended: the reference must land exactly on the target rather than
    // overshoot. The 1000-period cap keeps a non-converging reference from hanging the test.
    while (mailbox.mit_commands[0].position != 0.1F && periods < 1000) {
      peer->step_ordinary_mit(mailbox, degraded);
      ++periods;
    }
    // About 0.1 / 0.002 = 50 periods normally and 0.1 / 0.0005 = 200 degraded, with one period of
    // slack for the final partial step.
    EXPECT_NEAR(periods, 0.1F / step, 1.0F);
    EXPECT_EQ(mailbox.mit_commands[0].position, 0.1F);
  }
}

TEST_F(OrdinaryStepping, DirectMitCommandsTheTargetAtOnce) {
  ArmMailbox mailbox = mit_mailbox(-0.4F, 1.0F, true);
  peer->step_ordinary_mit(mailbox, false);
  EXPECT_EQ(mailbox.mit_commands[0].position, -0.4F);
}

TEST_F(OrdinaryStepping, InconsistentOrdinaryCommandsThrow) {
  // A negative reference velocity is one of the states the stepper rejects as inconsistent.
  ArmMailbox mit = mit_mailbox(0.1F, -1.0F, false);
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { peer->step_ordinary_mit(mit, false); }),
            "ordinary joint position state is internally inconsistent");
  ArmMailbox pv = pv_mailbox(1.0F);
  // Removes one reference velocity so the vector sizes disagree with the two targets.
  pv.reference_velocities.pop_back();
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { peer->step_ordinary_pv(pv, false); }),
            "ordinary joint position state is internally inconsistent");
}

TEST_F(OrdinaryStepping, PvProfileRampsUpCruisesAndSlowsNearTheTarget) {
  ArmMailbox mailbox = pv_mailbox(1.0F);
  for (int period = 1; period <= 20; ++period) {
    peer->step_ordinary_pv(mailbox, false);
    // Ramp check: velocity rises by 0.012 each period and caps at pv_velocity_limit 0.2 from
    // period 17 on. The position field always carries the target itself.
    EXPECT_NEAR(mailbox.pv_commands[0].velocity, std::min(0.012F * period, 0.2F), 1e-5);
    EXPECT_FLOAT_EQ(mailbox.pv_commands[0].position, 1.0F);
  }
  // Placing the joint 0.001 from the target makes the profile brake. Velocity drops by one
  // acceleration step, 0.2 − 0.012 = 0.188.
  backend->set_position(motor(0), 0.999F);
  peer->step_ordinary_pv(mailbox, false);
  EXPECT_NEAR(mailbox.pv_commands[0].velocity, 0.188F, 1e-5);
  // Without usable feedback a joint gets no velocity while the others move on.
  backend->set_feedback_age(motor(1), 150'000'000);
  peer->step_ordinary_pv(mailbox, false);
  EXPECT_FLOAT_EQ(mailbox.pv_commands[1].velocity, 0.0F);
  EXPECT_GT(mailbox.pv_commands[0].velocity, 0.0F);
}

// A PV frame's velocity limit is rad/s of the drive's position, whatever the joint's velocity
// scale: motor 1 (scale 4) ramps exactly as motor 0 (scale 1). Only the settle window, which
// compares a fed-back velocity in the drive's native units, takes the scale: a native 0.01 is
// 0.01 rad/s on motor 0, which settles, and 0.04 rad/s on motor 1, which does not.
TEST_F(OrdinaryStepping, PvLimitsAreRadiansPerSecondWhateverTheVelocityScale) {
  auto configs = joint_configs();
  // Only joint 1 gets a velocity scale, so any difference between the two joints comes from the
  // scale alone.
  configs[1].velocity_scale = 4.0F;
  runtime->configure_joints(configs.data(), 2);
  ArmMailbox mailbox = pv_mailbox(1.0F);
  for (int period = 1; period <= 20; ++period) {
    peer->step_ordinary_pv(mailbox, false);
    // Both joints follow the same 0.012-per-period ramp, and equality with joint 0 shows that the
    // scale does not enter the ramp.
    EXPECT_NEAR(mailbox.pv_commands[1].velocity, std::min(0.012F * period, 0.2F), 1e-5);
    EXPECT_EQ(mailbox.pv_commands[1].velocity, mailbox.pv_commands[0].velocity);
  }
  ArmMailbox degraded = pv_mailbox(1.0F);
  peer->step_ordinary_pv(degraded, true);
  // Degraded acceleration is 6/16 of full, so the first step from rest is 0.375 × 0.002 = 0.00075.
  EXPECT_NEAR(degraded.pv_commands[1].velocity, 6.0F / 16.0F * 0.002F, 1e-6);

  ArmMailbox settling = pv_mailbox(1.0F);
  for (std::size_t i = 0; i < 2; ++i) {
    // Both joints sit inside the position window with a native velocity of 0.01. Only the scaled
    // value, 0.04 on joint 1, can exceed the settle window.
    backend->set_position(motor(i), 0.999F);
    backend->set_velocity(motor(i), 0.01F);
  }
  // 25 periods is the settle count; see the next test.
  for (int period = 0; period < 25; ++period) peer->step_ordinary_pv(settling, false);
  EXPECT_EQ(settling.settled[0], 1);
  EXPECT_EQ(settling.settled[1], 0);
  EXPECT_GT(settling.pv_commands[1].velocity, 0.0F);
}

TEST_F(OrdinaryStepping, PvJointSettlesAfter25QuietPeriodsAndStaysSettledForTinyTargetMoves) {
  // The joint starts 0.001 from its target. It is counted as quiet from the first step, but keeps
  // moving until 25 quiet periods have passed.
  backend->set_position(motor(0), 0.999F);
  ArmMailbox mailbox = pv_mailbox(1.0F);
  for (int period = 1; period < 25; ++period) {
    peer->step_ordinary_pv(mailbox, false);
    EXPECT_GT(mailbox.pv_commands[0].velocity, 0.0F) << period;
  }
  // Period 25: the counter reaches its limit, the joint is marked settled and its velocity is
  // zeroed.
  peer->step_ordinary_pv(mailbox, false);
  EXPECT_FLOAT_EQ(mailbox.pv_commands[0].velocity, 0.0F);
  EXPECT_EQ(mailbox.settled[0], 1);
  // A target move of 0.0003 keeps the settled flag, while 0.0004 clears it and restarts motion.
  // The tolerance for target moves lies between the two.
  mailbox.targets[0] = 1.0003F;
  peer->step_ordinary_pv(mailbox, false);
  EXPECT_EQ(mailbox.settled[0], 1);
  mailbox.targets[0] = 1.0004F;
  peer->step_ordinary_pv(mailbox, false);
  EXPECT_EQ(mailbox.settled[0], 0);
  EXPECT_GT(mailbox.pv_commands[0].velocity, 0.0F);
}

TEST_F(OrdinaryStepping, DegradedPvProfileUsesAQuarterVelocityAndASixteenthAcceleration) {
  ArmMailbox mailbox = pv_mailbox(1.0F);
  // 200 degraded periods are enough to reach the degraded cruise velocity of 0.2 / 4 = 0.05.
  for (int period = 0; period < 200; ++period) peer->step_ordinary_pv(mailbox, true);
  EXPECT_NEAR(mailbox.pv_commands[0].velocity, 0.05F, 1e-5);
  ArmMailbox first = pv_mailbox(1.0F);
  peer->step_ordinary_pv(first, true);
  EXPECT_NEAR(first.pv_commands[0].velocity, 6.0F / 16.0F * 0.002F, 1e-6);
}

// Fixture with two seven-joint arms. Motors 0–6 are side 0 and motors 7–13 are side 1. The
// follower's joint 4 (index 10) has range [-1, 2] and direction -1, so all other joints copy the
// leader unchanged.
class Follow : public RuntimeFixture {
 protected:
  void SetUp() override {
    add_arm(0, 7);
    add_arm(1, 7);
    create();
    auto configs = joint_configs();
    // In leader terms the narrowed range of [-1, 2] with direction -1 becomes [-2, 1], which the
    // range-failure test expects.
    configs[7 + 3].lower = -1.0F;
    configs[7 + 3].upper = 2.0F;
    runtime->configure_joints(configs.data(), 14);
    for (std::size_t i = 0; i < 14; ++i) {
      backend->set_status(motor(i), 1);
      backend->set_position(motor(i), 0.0F);
    }
    peer = std::make_unique<SafetyRuntimeTestPeer>(*runtime);
    GravityArm left;
    left.side = 0;
    GravityArm right;
    right.side = 1;
    for (std::size_t j = 0; j < 7; ++j) {
      left.motors[j] = motor(j);
      right.motors[j] = motor(7 + j);
      left.directions[j] = 1.0F;
      right.directions[j] = 1.0F;
    }
    right.directions[3] = -1.0F;
    peer->gravity_arms() = {left, right};
  }

  // Builds a direct MIT mailbox covering all 14 motors, each at position 0 with target 0, for
  // derive_follow to fill in.
  ArmMailbox mit_mailbox() {
    ArmMailbox mailbox;
    mailbox.valid = true;
    mailbox.ordinary = true;
    mailbox.direct_mit = true;
    mailbox.max_reference_velocity = 1.0F;
    for (std::size_t i = 0; i < 14; ++i) {
      mailbox.mit_commands.push_back({motor(i), 0.0F, 0.0F, 10.0F, 1.0F, 0.0F});
      mailbox.targets.push_back(0.0F);
    }
    return mailbox;
  }

  std::unique_ptr<SafetyRuntimeTestPeer> peer;
};

TEST_F(Follow, FollowerCopiesTheLeaderWithItsOwnDirection) {
  ArmMailbox mailbox = mit_mailbox();
  mailbox.mit_commands[3].position = 0.3F;  // leader joint 4
  mailbox.mit_commands[1].position = 0.2F;  // leader joint 2
  // `ramp` receives the seven follower targets that derive_follow computes.
  std::array<float, 7> ramp{};
  std::string error;
  // Leader side 0 in MIT mode, with an empty starting set. On failure, `error` explains why.
  ASSERT_TRUE(peer->derive_follow(mailbox, TESSIMOR_CONTROL_MODE_MIT, 0, {}, ramp, error)) << error;
  EXPECT_FLOAT_EQ(mailbox.mit_commands[7 + 1].position, 0.2F);
  // Direction -1 on follower joint 4 turns the leader's 0.3 into -0.3. The mailbox target and the
  // ramp entry are mirrored the same way.
  EXPECT_FLOAT_EQ(mailbox.mit_commands[7 + 3].position, -0.3F);
  EXPECT_FLOAT_EQ(mailbox.targets[7 + 3], -0.3F);
  EXPECT_FLOAT_EQ(ramp[3], -0.3F);
  // The leader's own commands are untouched.
  EXPECT_FLOAT_EQ(mailbox.mit_commands[3].position, 0.3F);
}

TEST_F(Follow, AFollowerTargetOutsideItsRangeFailsWithLimitsInItsDirection) {
  ArmMailbox mailbox = mit_mailbox();
  // Mirrored, 1.5 becomes -1.5, which lies outside [-1, 2]. The message reports the
  // leader-direction limits [-2, 1] together with the unmirrored target.
  mailbox.mit_commands[3].position = 1.5F;
  std::array<float, 7> ramp{};
  std::string error;
  EXPECT_FALSE(peer->derive_follow(mailbox, TESSIMOR_CONTROL_MODE_MIT, 0, {}, ramp, error));
  EXPECT_EQ(error,
            "right/r-joint4: bimanual target=1.500000 rad exceeds product limits=[-2.000000, "
            "1.000000] rad");
}

TEST_F(Follow, StaleFeedbackStopsTheDerivation) {
  // Stale feedback on follower joint 3 blocks derivation. The error names the leader/follower
  // pair.
  backend->set_feedback_age(motor(7 + 2), 150'000'000);
  ArmMailbox mailbox = mit_mailbox();
  std::array<float, 7> ramp{};
  std::string error;
  EXPECT_FALSE(peer->derive_follow(mailbox, TESSIMOR_CONTROL_MODE_MIT, 0, {}, ramp, error));
  EXPECT_EQ(error,
            "left/l-joint3 / right/r-joint3: bimanual follow requires fresh enabled feedback");
  // Refusal is also checked on a mailbox that is not ordinary: follow derives only from ordinary
  // commands.
  mailbox.ordinary = false;
  EXPECT_FALSE(peer->derive_follow(mailbox, TESSIMOR_CONTROL_MODE_MIT, 0, {}, ramp, error));
  EXPECT_EQ(error, "bimanual follow requires an ordinary PV/MIT position command");
}

// Per-joint PV limits belong to the command's own index, whatever order the commands have.
TEST_F(Follow, PerJointPvFollowLimitsAreTakenByTheFollowerCommandsIndex) {
  // PV mailbox whose 14 commands are in reverse motor order, so a limit looked up by motor number
  // would pick the wrong entry.
  ArmMailbox mailbox;
  mailbox.valid = true;
  mailbox.ordinary = true;
  mailbox.per_joint_limits = true;
  mailbox.max_reference_acceleration = 1.0F;
  for (std::size_t k = 0; k < 14; ++k) {
    void* handle = motor(13 - k);  // right joint 7 first, left joint 1 last
    // Only leader joint 2 (motor 1) is commanded away from 0, to 0.2. Command index k holds motor
    // 13 - k.
    mailbox.pv_commands.push_back({handle, handle == motor(1) ? 0.2F : 0.0F, 0.0F});
    mailbox.joint_velocity_limits.push_back(1.0F);
    // Acceleration limits differ per index (1 + k), so the expected velocity reveals which index
    // was used.
    mailbox.joint_acceleration_limits.push_back(1.0F + static_cast<float>(k));
  }
  for (auto* list : {&mailbox.targets, &mailbox.reference_positions, &mailbox.reference_velocities,
                     &mailbox.pv_reference_velocities, &mailbox.last_targets}) {
    list->assign(14, 0.0F);
  }
  mailbox.settle_counters.assign(14, 0);
  mailbox.settled.assign(14, 0);
  std::array<float, 7> ramp{};
  std::string error;
  ASSERT_TRUE(peer->derive_follow(mailbox, TESSIMOR_CONTROL_MODE_PV, 0, {}, ramp, error)) << error;
  // The follower's joint 2 (motor 8) sits at index 5: acceleration limit 6, one period from rest.
  EXPECT_FLOAT_EQ(mailbox.targets[5], 0.2F);
  // A single period from rest at acceleration 6 gives 6 × 0.002 = 0.012.
  EXPECT_FLOAT_EQ(mailbox.pv_commands[5].velocity, 6.0F * 0.002F);
}

// End-to-end: follow runs on the control thread, and the test checks the published status after at
// least two cycles have completed.
TEST(FollowCycle, ASentFollowBatchRefreshesTheFollowStatus) {
  RuntimeHarness t;
  t.add_arm(0, 7);
  t.add_arm(1, 7);
  t.create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  SafetyRuntimeTestPeer peer(*t.runtime);
  std::vector<float> start(14);
  // `start` holds each motor's position at the moment follow begins, and the status values are
  // compared against it.
  for (std::size_t i = 0; i < 14; ++i) start[i] = t.backend->position(t.motor(i));
  peer.locked([&](SafetyRuntime&) {
    GravityArm left;
    GravityArm right;
    right.side = 1;
    for (std::size_t j = 0; j < 7; ++j) {
      left.motors[j] = t.motor(j);
      right.motors[j] = t.motor(7 + j);
      // Here the leader (left) has direction -1 on joint 4, the reverse of the Follow fixture's
      // arrangement.
      left.directions[j] = j == 3 ? -1.0F : 1.0F;
      right.directions[j] = 1.0F;
    }
    peer.gravity_arms() = {left, right};
    // Gravity arms and follow start are set under the lock so the control thread never sees
    // half-installed state.
    peer.start_follow(0, start);
  });
  ASSERT_TRUE(wait_until([&] {
    TessimorBimanualFollowStatus status{};
    peer.locked([&](SafetyRuntime&) { status = peer.follow_status(); });
    return status.control_cycles >= 2;
  }));
  TessimorBimanualFollowStatus status{};
  peer.locked([&](SafetyRuntime&) { status = peer.follow_status(); });
  // The exact status field values, including the struct size, are part of what this test checks.
  EXPECT_EQ(status.struct_size, 608U);
  EXPECT_EQ(status.follow_state, 2U);
  EXPECT_EQ(status.active, 1U);
  EXPECT_EQ(status.leader_side, 0U);
  EXPECT_EQ(status.follower_side, 1U);
  EXPECT_FLOAT_EQ(status.progress, 1.0F);
  // Leader positions are reported with the leader's direction applied, so joint 4 reads as the
  // negated start position.
  EXPECT_FLOAT_EQ(status.leader_positions[3], -start[3]);
  EXPECT_FLOAT_EQ(status.follower_targets[2], start[7 + 2]);
  EXPECT_FLOAT_EQ(status.max_tracking_error, 0.0F);
  // A raw set cannot replace the ordinary command that follow derives from.
  auto commands = t.mit_hold();
  // While follow is active, a raw MIT submit is refused rather than overwriting the ordinary
  // command.
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { t.runtime->submit_mit(commands.data(), 14); }),
            "raw MIT cannot replace active bimanual ordinary control");
}

// ---- Ordinary joint position commands --------------------------------------------------------

class OrdinaryCommand : public RuntimeFixture {
 protected:
  // Builds one target per non-gripper motor at its current position plus `offset`. The struct size
  // is set from the type, so the same code fills both PV and MIT lists.
  template <typename Target>
  std::vector<Target> targets(float offset) {
    std::vector<Target> list;
    for (const TessimorMotorDescriptor& descriptor : descriptors) {
      if (descriptor.gripper != 0) continue;
      list.push_back(
          Target{sizeof(Target), descriptor.handle, backend->position(descriptor.handle) + offset});
    }
    return list;
  }
  std::vector<TessimorJointPvTarget> pv_targets(float offset = 0.1F) {
    return targets<TessimorJointPvTarget>(offset);
  }
  std::vector<TessimorJointMitTarget> mit_targets(float offset = 0.1F) {
    return targets<TessimorJointMitTarget>(offset);
  }

  /// The message of the exception `call` throws, of any standard type.
  template <typename Call>
  static std::string refusal(Call&& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "<installed>";
  }

  // Copies the active mailbox under the runtime lock, so tests read a consistent snapshot rather
  // than one the control thread is writing.
  ArmMailbox mailbox() {
    ArmMailbox copy;
    SafetyRuntimeTestPeer peer(*runtime);
    peer.locked([&](SafetyRuntime&) { copy = peer.active_mailbox(); });
    return copy;
  }
};

TEST_F(OrdinaryCommand, SpeedPercentScalesTheSlowestJoint) {
  create();
  // Before any joint configuration there is no velocity limit to scale, so the call is refused.
  EXPECT_EQ(refusal([&] { runtime->ordinary_velocity_from_percent(TESSIMOR_CONTROL_MODE_PV, 50); }),
            "ordinary speed scaling requires joint velocity configuration");
  auto configs = joint_configs();
  // Joint 5 becomes the slowest joint at 4.0. Percent scales that limit: 100% gives 4.0 and 25%
  // gives 1.0.
  configs[4].velocity_limit = 4.0F;
  runtime->configure_joints(configs.data(), 7);
  EXPECT_FLOAT_EQ(runtime->ordinary_velocity_from_percent(TESSIMOR_CONTROL_MODE_PV, 100.0F), 4.0F);
  EXPECT_FLOAT_EQ(runtime->ordinary_velocity_from_percent(TESSIMOR_CONTROL_MODE_PV, 25.0F), 1.0F);
  // MIT mode at 100% yields a different value than PV, so the two modes do not share one base
  // velocity.
  EXPECT_FLOAT_EQ(runtime->ordinary_velocity_from_percent(TESSIMOR_CONTROL_MODE_MIT, 100.0F),
                  3.4906585F);
  EXPECT_FLOAT_EQ(runtime->ordinary_velocity_from_percent(TESSIMOR_CONTROL_MODE_MIT, 0.0F), 0.0F);
  // Just outside 0..100 on either side, and NaN, are all refused with the same message.
  for (float percent : {-0.01F, 100.01F, std::nanf("")}) {
    EXPECT_EQ(refusal([&] {
                runtime->ordinary_velocity_from_percent(TESSIMOR_CONTROL_MODE_PV, percent);
              }),
              "ordinary speed must be finite and within 0..100");
  }
}

// Each case makes a command invalid in exactly one way and expects that check's message, in the
// order listed. The runtime's mailbox generation and promote flag must stay unchanged afterward,
// showing that none of the calls installed anything.
TEST_F(OrdinaryCommand, BadCommandsAreRefusedInOrderAndInstallNothing) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  const ArmMailbox before = mailbox();
  // Seven per-joint limits of 1.0, valid on their own and used by the profile cases.
  const std::vector<float> limits(7, 1.0F);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"empty", [&] { runtime->set_joint_pv(nullptr, 7, 1.0F); },
       "ordinary PV position target is empty"},
      {"struct size",
       [&] {
         auto list = mit_targets();
         // A wrong struct size on a single MIT target counts as invalid values.
         list[3].struct_size = 20;
         runtime->set_joint_mit(list.data(), 7, 1.0F);
       },
       "ordinary MIT position command contains invalid values"},
      {"velocity", [&] { runtime->set_joint_pv(pv_targets().data(), 7, -1.0F); },
       "max_reference_velocity must be finite and non-negative"},
      {"PV limit", [&] { runtime->set_joint_pv(pv_targets().data(), 7, 1.0F, 6.0F, NAN); },
       "pv_velocity_limit must be finite and non-negative"},
      {"direct PV",
       [&] {
         // PV mode with the direct flag set is rejected before the targets are looked at, so an
         // empty target list is enough.
         runtime->install_joint_position(TESSIMOR_CONTROL_MODE_PV, {}, 0, 6, 0, nullptr, 0, nullptr,
                                         nullptr, true);
       },
       "direct MIT behavior requires MIT mode"},
      {"acceleration", [&] { runtime->set_joint_pv(pv_targets().data(), 7, 1.0F, 0.0F, 1.0F); },
       "max_reference_acceleration must be finite and positive"},
      {"per-joint count",
       [&] {
         // Six velocity limits for seven targets are refused as a count mismatch.
         runtime->set_joint_pv_profile(pv_targets().data(), 7, std::vector<float>(6, 1.0F), limits);
       },
       "ordinary PV per-joint limits must match the target count"},
      {"missing joint", [&] { runtime->set_joint_pv(pv_targets().data(), 6, 1.0F); },
       "ordinary PV position command must contain every active arm joint"},
      {"foreign motor",
       [&] {
         auto list = pv_targets();
         // Motor 20 is not among the configured arm motors.
         list[2].motor = motor(20);
         runtime->set_joint_pv(list.data(), 7, 1.0F);
       },
       "ordinary PV position command contains an unexpected motor"},
      {"repeated motor",
       [&] {
         auto list = mit_targets();
         list[5].motor = list[1].motor;
         runtime->set_joint_mit(list.data(), 7, 1.0F);
       },
       "ordinary MIT position command contains duplicate motors"},
      {"too fast", [&] { runtime->set_joint_mit(mit_targets().data(), 7, 5.5F); },
       "left/l-joint1: shared MIT reference velocity exceeds joint safety limit"},
      {"PV limit too high",
       [&] { runtime->set_joint_pv(pv_targets().data(), 7, 1.0F, 6.0F, 5.5F); },
       "left/l-joint1: PV velocity limit exceeds joint safety limit"},
      {"per-joint limit",
       [&] {
         std::vector<float> velocity = limits;
         velocity[2] = 0.0F;
         // A zero per-joint velocity limit on joint 3 is invalid.
         runtime->set_joint_pv_profile(pv_targets().data(), 7, velocity, limits);
       },
       "left/l-joint3: invalid ordinary PV per-joint motion limit"},
      {"outside the range", [&] { runtime->set_joint_pv(pv_targets(3.0F).data(), 7, 1.0F); },
       "joint command exceeds hard position limits"},
      {"token without transaction",
       [&] {
         // A nonzero planning token (1) passed without a transaction is refused.
         runtime->install_joint_position(TESSIMOR_CONTROL_MODE_PV,
                                         {{motor(0), 0},
                                          {motor(1), 0},
                                          {motor(2), 0},
                                          {motor(3), 0},
                                          {motor(4), 0},
                                          {motor(5), 0},
                                          {motor(6), 0}},
                                         1, 6, 1, nullptr, 4, nullptr, nullptr, false);
       },
       "planned joint position token requires a command transaction"},
      {"planned without token",
       [&] {
         auto transaction = runtime->begin_command_transaction();
         // A transaction with token 0 is refused for planned PV.
         runtime->set_joint_pv_planned(nullptr, 0, 1, 6, 1, transaction, 0);
       },
       "planned PV command requires a planning token"},
      {"foreign transaction",
       [&] {
         // A lock held on a mutex other than the runtime's command mutex is refused.
         std::mutex other;
         std::unique_lock<std::mutex> foreign(other);
         runtime->set_joint_mit_planned(mit_targets().data(), 7, 1.0F, foreign, 3);
       },
       "planned joint position requires the Runtime command transaction"},
      {"stale token",
       [&] {
         auto transaction = runtime->begin_command_transaction();
         // Token 9 was never issued by begin_command_planning, so it is treated as stale.
         runtime->set_joint_pv_profile_planned(pv_targets().data(), 7, limits, limits, transaction,
                                               9);
       },
       "Runtime state changed while planning the command"},
      {"mode", [&] { runtime->set_joint_mit(mit_targets().data(), 7, 1.0F); },
       "ordinary MIT position command requires matching runtime mode"},
      {"transport",
       [&] {
         // Transport health is forced off only for the call and restored before rethrowing, so
         // later cases start from a healthy channel.
         peer.locked([&](SafetyRuntime&) { peer.side_status(0).transport_healthy = false; });
         const std::string text =
             refusal([&] { runtime->set_joint_pv(pv_targets().data(), 7, 1.0F); });
         peer.locked([&](SafetyRuntime&) { peer.side_status(0).transport_healthy = true; });
         throw std::runtime_error(text);
       },
       "CH0 transport is not healthy for ordinary PV position control"},
      {"stale feedback",
       [&] {
         // The feedback age is made stale for the call and then reset to a fresh value before the
         // message is rethrown.
         backend->set_feedback_age(motor(1), 100'000'001);
         const std::string text =
             refusal([&] { runtime->set_joint_pv(pv_targets().data(), 7, 1.0F); });
         backend->set_feedback_age(motor(1), 1'000'000);
         throw std::runtime_error(text);
       },
       "CH0/left/l-joint2: complete fresh enabled feedback is required for ordinary PV position "
       "control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.call), c.expected);
  }
  const ArmMailbox after = mailbox();
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_FALSE(after.promote);
}

TEST_F(OrdinaryCommand, AnOrdinaryMoveReachesItsTargetsAndPromotes) {
  // Runs the same move in both modes, each on a fresh runtime, offsetting every joint by 0.05 rad
  // from where it starts.
  for (std::uint32_t mode : {TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT}) {
    SCOPED_TRACE(mode);
    start_over();
    create_enabled(mode);
    std::vector<float> goal;
    if (mode == TESSIMOR_CONTROL_MODE_PV) {
      const auto list = pv_targets(0.05F);
      for (const auto& target : list) goal.push_back(target.position);
      runtime->set_joint_pv_speed(list.data(), 7, 50.0F);
      const ArmMailbox installed = mailbox();
      // At 50%, PV reference velocity and PV limit both come to 2.5, half of the slowest
      // configured limit. Acceleration stays at 6.
      EXPECT_FLOAT_EQ(installed.max_reference_velocity, 2.5F);
      EXPECT_FLOAT_EQ(installed.max_reference_acceleration, 6.0F);
      EXPECT_FLOAT_EQ(installed.pv_velocity_limit, 2.5F);
    } else {
      const auto list = mit_targets(0.05F);
      for (const auto& target : list) goal.push_back(target.position);
      runtime->set_joint_mit_speed(list.data(), 7, 50.0F);
      const ArmMailbox installed = mailbox();
      // The speed-percent MIT path installs kp 10 and steps the reference rather than commanding
      // the target directly.
      EXPECT_FLOAT_EQ(installed.mit_commands[0].kp, 10.0F);  // the follow gains
      EXPECT_FALSE(installed.direct_mit);
    }
    ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_RUNNING));
    ASSERT_TRUE(wait_until([&] {
      for (std::size_t j = 0; j < 7; ++j) {
        // Each joint counts as reached within 2 mrad of its goal.
        if (std::fabs(backend->position(motor(j)) - goal[j]) > 2e-3F) return false;
      }
      return true;
    }));
    const ArmMailbox running = mailbox();
    // Once reached, the ordinary command is promoted and its lifetime becomes persistent.
    EXPECT_TRUE(running.ordinary && running.promote);
    EXPECT_EQ(running.lifetime, static_cast<std::uint32_t>(TESSIMOR_COMMAND_LIFETIME_PERSISTENT));
  }
}

TEST_F(OrdinaryCommand, ANewCommandContinuesTheRunningReference) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  // The transaction lock and the planning token are held across the whole installation, so the
  // planned command can be checked for a stale token.
  auto transaction = runtime->begin_command_transaction();
  const std::uint64_t token = runtime->begin_command_planning(transaction, false);
  // A running profile: joint 0 cruising at 0.8 rad/s toward 0.3, settled joints elsewhere.
  peer.state_locked([&] {
    ArmMailbox& running = peer.active_mailbox();
    running.pv_commands[0].position = 0.3F;
    running.reference_positions[0] = 0.3F;
    running.reference_velocities[0] = 0.0F;
    running.pv_reference_velocities[0] = 0.8F;
    running.targets[0] = 0.3F;
    running.settle_counters.assign(7, 25);
    running.settled.assign(7, 1);
    running.last_targets = running.targets;
  });
  std::vector<TessimorJointPvTarget> list = pv_targets(0.0F);
  list[0].position = 0.5F;
  list[1].position += 0.0003F;  // within one step: stays settled
  list[2].position += 0.001F;   // restarts its settling
  // Planned PV install with reference velocity 1, acceleration 6 and PV limit 1, under the held
  // transaction and token.
  runtime->set_joint_pv_planned(list.data(), 7, 1.0F, 6.0F, 1.0F, transaction, token);
  const ArmMailbox& next = peer.active_mailbox();
  // Installing consumes the planning token, and the active token returns to 0.
  EXPECT_EQ(peer.active_planning_token(), 0U);
  EXPECT_FLOAT_EQ(next.pv_commands[0].position, 0.3F);
  // Joint 0 keeps its 0.3 position and 0.8 velocity: the retarget to 0.5 does not restart the
  // profile.
  EXPECT_FLOAT_EQ(next.pv_commands[0].velocity, 0.8F);
  EXPECT_FLOAT_EQ(next.pv_reference_velocities[0], 0.8F);
  EXPECT_FLOAT_EQ(next.targets[0], 0.5F);
  EXPECT_EQ(next.settled, (std::vector<std::uint8_t>{0, 1, 0, 1, 1, 1, 1}));
  EXPECT_EQ(next.settle_counters[1], 25U);
  // A joint that stays settled keeps its previous last target, so repeated small moves cannot
  // accumulate unnoticed. A joint that restarted records the new target.
  EXPECT_NEAR(next.last_targets[1], list[1].position - 0.0003F, 1e-6);
  EXPECT_FLOAT_EQ(next.last_targets[2], list[2].position);
  EXPECT_EQ(next.transmitted_generation, 0U);
  transaction.unlock();

  // Ordinary MIT commands go on from the stepped reference, not from the feedback.
  start_over();
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  // With the motion model off, motor feedback does not follow the commands. Any motion seen in the
  // sent commands therefore comes from stepping the reference, not from feedback.
  backend->set_motion_model(false);
  runtime->set_joint_mit(mit_targets(0.5F).data(), 7, 1.0F);
  ASSERT_TRUE(wait_until([&] { return mailbox().mit_commands[0].position > 0.02F; }));
  runtime->set_joint_mit(mit_targets(-0.5F).data(), 7, 1.0F);
  // The second command reverses direction once the reference has passed 0.02. The first sent
  // position below 0 proves the reversal.
  ASSERT_TRUE(wait_until([&] { return mailbox().mit_commands[0].position < 0.0F; }));
  // Every sent step moved by at most one period's 2 mrad, also across the second command.
  float previous = 0.0F;
  bool first = true;
  for (const FakeMotorBackend::Batch& batch : backend->batches()) {
    if (!batch.mit) continue;
    const float position = batch.mit_commands[0].position;
    if (!first) {
      // No sent MIT position differs from the previous one by more than 2 mrad plus float slack,
      // including at the switch between commands.
      EXPECT_LE(std::fabs(position - previous), 0.002F + 1e-6F);
    }
    previous = position;
    first = false;
  }
}

TEST_F(OrdinaryCommand, ACompletedMotionGivesWayEvenToARefusedCommand) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) {
    // A trajectory with id 4 is marked completed, ready to be replaced.
    peer.active_motion().id = 4;
    peer.active_motion().state = TESSIMOR_MOTION_STATE_COMPLETED;
  });
  // The MIT command is refused for mode mismatch, yet the completed motion is still cancelled with
  // a replacement message.
  EXPECT_EQ(refusal([&] { runtime->set_joint_mit(mit_targets().data(), 7, 1.0F); }),
            "ordinary MIT position command requires matching runtime mode");
  const TessimorMotionStatus status = runtime->motion_status(4);
  EXPECT_EQ(status.state, static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_CANCELLED));
  EXPECT_STREQ(status.message, "completed trajectory replaced by ordinary MIT position command");
}

TEST_F(OrdinaryCommand, LimitUpdatesApplyOnlyToTheirKindOfCommand) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const std::vector<float> fast(7, 2.0F);
  const std::vector<float> brisk(7, 3.0F);
  // The enable hold is left alone.
  runtime->update_joint_pv_profile_limits(fast, brisk);
  EXPECT_FALSE(mailbox().per_joint_limits);
  // Empty vectors are refused regardless of what is active.
  EXPECT_EQ(refusal([&] { runtime->update_joint_pv_profile_limits({}, {}); }),
            "ordinary PV per-joint limits must have the same non-zero size");

  runtime->set_joint_pv(pv_targets().data(), 7, 1.0F, 6.0F, 1.0F);
  // With shared (not per-joint) limits active, a profile update is ignored, and
  // max_reference_velocity stays at 1.0.
  runtime->update_joint_pv_profile_limits(fast, brisk);  // shared limits: nothing to update
  EXPECT_FLOAT_EQ(mailbox().max_reference_velocity, 1.0F);
  // The shared-limit update changes reference velocity and PV limit. A 6.0 value exceeds the joint
  // safety limit and is refused.
  runtime->update_joint_pv_motion_limits(2.0F, 4.0F, 0.1F);
  EXPECT_FLOAT_EQ(mailbox().max_reference_velocity, 2.0F);
  EXPECT_FLOAT_EQ(mailbox().pv_velocity_limit, 0.1F);
  EXPECT_EQ(refusal([&] { runtime->update_joint_pv_motion_limits(6.0F, 4.0F, 1.0F); }),
            "ordinary PV velocity exceeds joint safety limit");

  // Switches to a per-joint profile command so profile updates take effect.
  runtime->set_joint_pv_profile(pv_targets().data(), 7, std::vector<float>(7, 1.0F),
                                std::vector<float>(7, 1.0F));
  std::vector<float> varied = fast;
  varied[6] = 2.5F;
  runtime->update_joint_pv_profile_limits(varied, brisk);
  const ArmMailbox updated = mailbox();
  EXPECT_EQ(updated.joint_velocity_limits, varied);
  // The shared maximum tracks the largest per-joint value: 2.5 from joint 7 for velocity, 3.0 for
  // acceleration.
  EXPECT_FLOAT_EQ(updated.max_reference_velocity, 2.5F);
  EXPECT_FLOAT_EQ(updated.max_reference_acceleration, 3.0F);
  EXPECT_EQ(refusal([&] {
              // Two entries cannot update a seven-joint command. That mismatch produces this
              // message.
              runtime->update_joint_pv_profile_limits({1, 1}, {1, 1});
            }),
            "PV profile-limit update requires an active per-joint ordinary PV command");
  varied[6] = 5.5F;
  // 5.5 on joint 7 exceeds its safety limit. The refusal leaves the previous 2.5 installed.
  EXPECT_EQ(refusal([&] { runtime->update_joint_pv_profile_limits(varied, brisk); }),
            "left/l-joint7: invalid ordinary PV per-joint motion limit");
  EXPECT_EQ(mailbox().joint_velocity_limits[6], 2.5F);
}

}  // namespace
}  // namespace tessimor::test
