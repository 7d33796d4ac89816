// Ordinary reference stepping (MIT step, PV profile with settling) and the follow derivation.
#include "runtime/runtime_fixture.h"

namespace tessimor::test {
namespace {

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

  ArmMailbox mit_mailbox(float target, float velocity, bool direct) {
    ArmMailbox mailbox;
    mailbox.valid = true;
    mailbox.ordinary = true;
    mailbox.direct_mit = direct;
    mailbox.max_reference_velocity = velocity;
    mailbox.mit_commands = {{motor(0), 0.0F, 0.3F, 10.0F, 1.0F, 0.5F}};
    mailbox.targets = {target};
    return mailbox;
  }

  ArmMailbox pv_mailbox(float target) {
    ArmMailbox mailbox;
    mailbox.valid = true;
    mailbox.ordinary = true;
    mailbox.max_reference_acceleration = 6.0F;
    mailbox.pv_velocity_limit = 0.2F;
    mailbox.pv_commands = {{motor(0), 0.0F, 0.2F}, {motor(1), 0.0F, 0.2F}};
    mailbox.targets = {target, target};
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
    const float step = degraded ? 0.0005F : 0.002F;
    ArmMailbox mailbox = mit_mailbox(0.1F, 1.0F, false);
    peer->step_ordinary_mit(mailbox, degraded);
    EXPECT_NEAR(mailbox.mit_commands[0].position, step, 1e-7);
    EXPECT_FLOAT_EQ(mailbox.mit_commands[0].velocity, 0.0F);
    EXPECT_FLOAT_EQ(mailbox.mit_commands[0].feedforward_torque, 0.0F);
    EXPECT_FLOAT_EQ(mailbox.mit_commands[0].kp, 10.0F);
    int periods = 1;
    while (mailbox.mit_commands[0].position != 0.1F && periods < 1000) {
      peer->step_ordinary_mit(mailbox, degraded);
      ++periods;
    }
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
  ArmMailbox mit = mit_mailbox(0.1F, -1.0F, false);
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { peer->step_ordinary_mit(mit, false); }),
            "ordinary joint position state is internally inconsistent");
  ArmMailbox pv = pv_mailbox(1.0F);
  pv.reference_velocities.pop_back();
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { peer->step_ordinary_pv(pv, false); }),
            "ordinary joint position state is internally inconsistent");
}

TEST_F(OrdinaryStepping, PvProfileRampsUpCruisesAndSlowsNearTheTarget) {
  ArmMailbox mailbox = pv_mailbox(1.0F);
  for (int period = 1; period <= 20; ++period) {
    peer->step_ordinary_pv(mailbox, false);
    EXPECT_NEAR(mailbox.pv_commands[0].velocity, std::min(0.012F * period, 0.2F), 1e-5);
    EXPECT_FLOAT_EQ(mailbox.pv_commands[0].position, 1.0F);
  }
  backend->set_position(motor(0), 0.999F);
  peer->step_ordinary_pv(mailbox, false);
  EXPECT_NEAR(mailbox.pv_commands[0].velocity, 0.188F, 1e-5);
  // Without usable feedback a joint gets no velocity while the others move on.
  backend->set_feedback_age(motor(1), 150'000'000);
  peer->step_ordinary_pv(mailbox, false);
  EXPECT_FLOAT_EQ(mailbox.pv_commands[1].velocity, 0.0F);
  EXPECT_GT(mailbox.pv_commands[0].velocity, 0.0F);
}

TEST_F(OrdinaryStepping, PvJointSettlesAfter25QuietPeriodsAndStaysSettledForTinyTargetMoves) {
  backend->set_position(motor(0), 0.999F);
  ArmMailbox mailbox = pv_mailbox(1.0F);
  for (int period = 1; period < 25; ++period) {
    peer->step_ordinary_pv(mailbox, false);
    EXPECT_GT(mailbox.pv_commands[0].velocity, 0.0F) << period;
  }
  peer->step_ordinary_pv(mailbox, false);
  EXPECT_FLOAT_EQ(mailbox.pv_commands[0].velocity, 0.0F);
  EXPECT_EQ(mailbox.settled[0], 1);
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
  for (int period = 0; period < 200; ++period) peer->step_ordinary_pv(mailbox, true);
  EXPECT_NEAR(mailbox.pv_commands[0].velocity, 0.05F, 1e-5);
  ArmMailbox first = pv_mailbox(1.0F);
  peer->step_ordinary_pv(first, true);
  EXPECT_NEAR(first.pv_commands[0].velocity, 6.0F / 16.0F * 0.002F, 1e-6);
}

class Follow : public RuntimeFixture {
 protected:
  void SetUp() override {
    add_arm(0, 7);
    add_arm(1, 7);
    create();
    auto configs = joint_configs();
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
  std::array<float, 7> ramp{};
  std::string error;
  ASSERT_TRUE(peer->derive_follow(mailbox, TESSIMOR_CONTROL_MODE_MIT, 0, {}, ramp, error)) << error;
  EXPECT_FLOAT_EQ(mailbox.mit_commands[7 + 1].position, 0.2F);
  EXPECT_FLOAT_EQ(mailbox.mit_commands[7 + 3].position, -0.3F);
  EXPECT_FLOAT_EQ(mailbox.targets[7 + 3], -0.3F);
  EXPECT_FLOAT_EQ(ramp[3], -0.3F);
  // The leader's own commands are untouched.
  EXPECT_FLOAT_EQ(mailbox.mit_commands[3].position, 0.3F);
}

TEST_F(Follow, AFollowerTargetOutsideItsRangeFailsWithLimitsInItsDirection) {
  ArmMailbox mailbox = mit_mailbox();
  mailbox.mit_commands[3].position = 1.5F;
  std::array<float, 7> ramp{};
  std::string error;
  EXPECT_FALSE(peer->derive_follow(mailbox, TESSIMOR_CONTROL_MODE_MIT, 0, {}, ramp, error));
  EXPECT_EQ(error,
            "right/r-joint4: bimanual target=1.500000 rad exceeds product limits=[-2.000000, "
            "1.000000] rad");
}

TEST_F(Follow, StaleFeedbackStopsTheDerivation) {
  backend->set_feedback_age(motor(7 + 2), 150'000'000);
  ArmMailbox mailbox = mit_mailbox();
  std::array<float, 7> ramp{};
  std::string error;
  EXPECT_FALSE(peer->derive_follow(mailbox, TESSIMOR_CONTROL_MODE_MIT, 0, {}, ramp, error));
  EXPECT_EQ(error,
            "left/l-joint3 / right/r-joint3: bimanual follow requires fresh enabled feedback");
  mailbox.ordinary = false;
  EXPECT_FALSE(peer->derive_follow(mailbox, TESSIMOR_CONTROL_MODE_MIT, 0, {}, ramp, error));
  EXPECT_EQ(error, "bimanual follow requires an ordinary PV/MIT position command");
}

TEST(FollowCycle, ASentFollowBatchRefreshesTheFollowStatus) {
  RuntimeHarness t;
  t.add_arm(0, 7);
  t.add_arm(1, 7);
  t.create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  SafetyRuntimeTestPeer peer(*t.runtime);
  std::vector<float> start(14);
  for (std::size_t i = 0; i < 14; ++i) start[i] = t.backend->position(t.motor(i));
  peer.locked([&](SafetyRuntime&) {
    GravityArm left;
    GravityArm right;
    right.side = 1;
    for (std::size_t j = 0; j < 7; ++j) {
      left.motors[j] = t.motor(j);
      right.motors[j] = t.motor(7 + j);
      left.directions[j] = j == 3 ? -1.0F : 1.0F;
      right.directions[j] = 1.0F;
    }
    peer.gravity_arms() = {left, right};
    peer.start_follow(0, start);
  });
  ASSERT_TRUE(wait_until([&] {
    TessimorBimanualFollowStatus status{};
    peer.locked([&](SafetyRuntime&) { status = peer.follow_status(); });
    return status.control_cycles >= 2;
  }));
  TessimorBimanualFollowStatus status{};
  peer.locked([&](SafetyRuntime&) { status = peer.follow_status(); });
  EXPECT_EQ(status.struct_size, 608U);
  EXPECT_EQ(status.follow_state, 2U);
  EXPECT_EQ(status.active, 1U);
  EXPECT_EQ(status.leader_side, 0U);
  EXPECT_EQ(status.follower_side, 1U);
  EXPECT_FLOAT_EQ(status.progress, 1.0F);
  EXPECT_FLOAT_EQ(status.leader_positions[3], -start[3]);
  EXPECT_FLOAT_EQ(status.follower_targets[2], start[7 + 2]);
  EXPECT_FLOAT_EQ(status.max_tracking_error, 0.0F);
  // A raw set cannot replace the ordinary command that follow derives from.
  auto commands = t.mit_hold();
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { t.runtime->submit_mit(commands.data(), 14); }),
            "raw MIT cannot replace active bimanual ordinary control");
}

}  // namespace
}  // namespace tessimor::test
