// Bimanual follow: the follower formula and ramp over plain values, and start, stop, status and the
// worker's follow cycles in a runtime whose two arms are bound to the product's models.
#include <cmath>
#include <string>
#include <vector>

#include "runtime/bimanual_follow.h"
#include "runtime/trajectory_fixture.h"

namespace tessimor::test {
namespace {

TEST(BimanualFollowLaw, TheFollowerCopiesTheLeaderInItsOwnDirection) {
  // Same directions: the same motion; opposite ones: the same amount the other way.
  EXPECT_FLOAT_EQ(follower_target(0.5F, 0.2F, -0.1F, 1.0F, 1.0F), 0.2F);
  EXPECT_FLOAT_EQ(follower_target(0.5F, 0.2F, -0.1F, -1.0F, 1.0F), -0.4F);
  EXPECT_FLOAT_EQ(follower_target(0.5F, 0.2F, -0.1F, -1.0F, -1.0F), 0.2F);
}

TEST(BimanualFollowLaw, ThePvRampAcceleratesAndSnapsOntoTheTarget) {
  const FollowRamp first = follow_pv_ramp_step({0.0F, 0.0F}, 1.0F, 6.0F, 0.2F, 0.002F);
  EXPECT_FLOAT_EQ(first.velocity, 0.012F);
  EXPECT_FLOAT_EQ(first.position, 0.000012F);
  // Within 1e-7 rad and slow enough: exactly on the target at rest.
  const FollowRamp snapped = follow_pv_ramp_step({1.0F - 5e-8F, 0.01F}, 1.0F, 6.0F, 0.2F, 0.002F);
  EXPECT_EQ(snapped.position, 1.0F);
  EXPECT_EQ(snapped.velocity, 0.0F);
  // Too fast to stop within one period: no snap.
  const FollowRamp fast = follow_pv_ramp_step({1.0F - 5e-8F, 0.1F}, 1.0F, 6.0F, 0.2F, 0.002F);
  EXPECT_NE(fast.velocity, 0.0F);
}

class BimanualFollow : public TrajectoryFixture {
 protected:
  void bound(bool enable = true, std::uint32_t mode = TESSIMOR_CONTROL_MODE_MIT) {
    add_arm(0, 7);
    add_arm(1, 7);
    create();
    configure_joints();
    bind_gravity();
    runtime->connect();
    if (enable) runtime->enable(mode);
  }
  std::string refusal() {
    try {
      runtime->start_bimanual_follow(0);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "<started>";
  }
};

TEST_F(BimanualFollow, StartRefusalsInTheirOrder) {
  bound(false);
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { runtime->start_bimanual_follow(2); }),
            "bimanual leader side must be left or right");
  EXPECT_EQ(refusal(), "bimanual follow requires a fully enabled Runtime");
  runtime->enable(TESSIMOR_CONTROL_MODE_MIT);
  runtime->start_gravity_compensation(nullptr);
  EXPECT_EQ(refusal(), "bimanual follow cannot replace active gravity compensation");
  runtime->disable();
  runtime->enable(TESSIMOR_CONTROL_MODE_MIT);
  start(move_by(TESSIMOR_CONTROL_MODE_MIT, 0, 0.1F, 10.0));
  EXPECT_EQ(refusal(), "bimanual follow cannot replace an active trajectory");
  runtime->cancel_all_motions();
  // A raw set replaced the ordinary hold.
  const auto commands = mit_hold();
  runtime->submit_mit_ex(commands.data(), 14, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
  ASSERT_TRUE(wait_until([&] {
    return refusal() == "bimanual follow requires an ordinary current-position PV/MIT hold";
  }));
}

TEST_F(BimanualFollow, StartNeedsBothModelsAndFreshFeedback) {
  add_arm(0, 7);
  add_arm(1, 7);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  EXPECT_EQ(refusal(), "bimanual follow requires complete left and right product models");
  start_over();
  add_arm(0, 7);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  EXPECT_EQ(refusal(), "bimanual follow requires an ordinary current-position PV/MIT hold");
  start_over();
  config.failure_threshold = 100000;  // the stale joint is only counted by the health check
  bound();
  // One ns older than the maximum age on one of the fourteen joints.
  backend->set_feedback_age(motor(12), 100'000'001);
  EXPECT_EQ(refusal(), "right/r-joint6: bimanual follow requires fresh enabled feedback");
  EXPECT_EQ(runtime->bimanual_follow_status().active, 0U);
}

TEST_F(BimanualFollow, TheFollowerMirrorsTheLeaderUntilStopHoldsBoth) {
  bound();
  // Right after enable the current-position hold is an ordinary command.
  runtime->start_bimanual_follow(0);
  TessimorBimanualFollowStatus status = runtime->bimanual_follow_status();
  EXPECT_EQ(status.struct_size, 608U);
  EXPECT_EQ(status.follow_state, 2U);
  EXPECT_EQ(status.active, 1U);
  EXPECT_EQ(status.leader_side, 0U);
  EXPECT_EQ(status.follower_side, 1U);
  // 0 until the worker's first follow batch, which may already have gone out.
  EXPECT_EQ(status.progress, status.control_cycles == 0 ? 0.0F : 1.0F);
  EXPECT_FLOAT_EQ(status.leader_positions[3], -0.3F);  // left joint 4 has direction -1
  EXPECT_FLOAT_EQ(status.follower_targets[3], 0.3F);   // right joint 4 has direction +1
  EXPECT_FLOAT_EQ(status.follower_targets[0], -0.0F);
  EXPECT_EQ(runtime->state(), static_cast<std::uint32_t>(TESSIMOR_RUNTIME_STATE_RUNNING));
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->start_gravity_compensation(nullptr); }),
      "gravity compensation cannot replace active bimanual follow");

  // The leader's joint 4 moves +0.1 rad; the directions differ, so the follower's moves -0.1.
  std::vector<TessimorJointMitTarget> targets;
  for (std::size_t i = 0; i < 14; ++i) {
    targets.push_back({sizeof(TessimorJointMitTarget), motor(i),
                       0.1F * static_cast<float>(i % 7) + (i == 3 ? 0.1F : 0.0F)});
  }
  runtime->set_joint_mit(targets.data(), 14, 1.0F);
  ASSERT_TRUE(
      wait_until([&] { return std::fabs(backend->position(motor(7 + 3)) - 0.2F) < 1e-5F; }));
  EXPECT_NEAR(backend->position(motor(3)), 0.4F, 1e-5F);
  status = runtime->bimanual_follow_status();
  EXPECT_EQ(status.progress, 1.0F);
  EXPECT_GT(status.control_cycles, 0U);

  runtime->stop_bimanual_follow();
  status = runtime->bimanual_follow_status();
  EXPECT_EQ(status.struct_size, 608U);
  EXPECT_EQ(status.active, 0U);
  EXPECT_EQ(status.control_cycles, 0U);
  // The worker keeps stepping the hold, so it is copied under the runtime's locks.
  ArmMailbox hold;
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { hold = peer.active_mailbox(); });
  ASSERT_EQ(hold.mit_commands.size(), 14U);
  EXPECT_FLOAT_EQ(hold.mit_commands[7 + 3].position, backend->position(motor(7 + 3)));
  EXPECT_FLOAT_EQ(hold.targets[7 + 3], backend->position(motor(7 + 3)));
  EXPECT_NO_THROW(runtime->stop_bimanual_follow());
}

TEST_F(BimanualFollow, StopNeedsEveryPosition) {
  bound();
  runtime->start_bimanual_follow(1);
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });  // no worker periods
  backend->set_status(motor(5), 0);
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->stop_bimanual_follow(); }),
            "left/l-joint6: current position is unavailable while stopping bimanual follow");
  EXPECT_EQ(runtime->bimanual_follow_status().active, 1U);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
}

}  // namespace
}  // namespace tessimor::test
