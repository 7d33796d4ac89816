// Samples of the running motion and the planned reference that planners start from.
#include <functional>
#include <mutex>

#include "runtime/trajectory_fixture.h"

namespace tessimor::test {
namespace {

using TrajectorySample = TrajectoryFixture;

// With no motion running, planned_arm_sample builds the reference from the active mailbox; each
// case resets the mailbox under the runtime lock, writes one kind of command, and compares the
// sample in logical units. l-joint2 gets direction -1 and command_velocity_scale 2, so every
// motor(1) value comes back negated, and MIT velocities are also divided by 2, so 2.0 becomes
// -1.0.
TEST_F(TrajectorySample, WithoutAMotionTheReferenceIsTheArmCommand) {
  add_arm(0, 2);
  create();
  SafetyRuntimeTestPeer peer(*runtime);
  std::vector<NativeTrajectoryJoint> joints = trajectory_joints();
  joints[1].direction = -1.0F;
  joints[1].command_velocity_scale = 2.0F;

  struct Case {
    const char* name;
    std::function<void(ArmMailbox&)> command;
    std::vector<float> positions;
    std::vector<float> velocities;
  };
  const std::vector<Case> cases{
      // An ordinary PV command answers with its reference, not with the position it sends.
      {"ordinary PV",
       [&](ArmMailbox& m) {
         m.ordinary = true;
         // The commands list motor(1) first, and reference_positions pairs with them in that
         // order: motor(1) gets 0.3 and motor(0) gets 0.1. The sample reorders them by joint into
         // 0.1 and -0.3, so commands are matched by motor, not by their place in the list.
         m.pv_commands = {{motor(1), 0.7F, 0.2F}, {motor(0), 0.5F, 0.2F}};
         m.reference_positions = {0.3F, 0.1F};
       },
       {0.1F, -0.3F},
       {0.0F, 0.0F}},
      {"raw PV",
       [&](ArmMailbox& m) {
         // Without the ordinary flag the sample takes the positions the PV commands send, 0.5 and
         // 0.7, with l-joint2's negated; PV commands give zero velocity.
         m.pv_commands = {{motor(0), 0.5F, 0.2F}, {motor(1), 0.7F, 0.2F}};
       },
       {0.5F, -0.7F},
       {0.0F, 0.0F}},
      {"MIT",
       [&](ArmMailbox& m) {
         // Only MIT commands carry a velocity, so this is the one case with non-zero velocities:
         // 1.0 for l-joint1, and 2.0 / 2, negated, for l-joint2.
         m.mit_commands = {{motor(0), 0.5F, 1.0F, 5, 1, 0}, {motor(1), 0.7F, 2.0F, 5, 1, 0}};
       },
       {0.5F, -0.7F},
       {1.0F, -1.0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.locked([&](SafetyRuntime&) {
      // Replacing the whole mailbox keeps one case's commands or ordinary flag from leaking into
      // the next.
      peer.active_mailbox() = ArmMailbox{};
      peer.active_mailbox().valid = true;
      c.command(peer.active_mailbox());
    });
    auto transaction = runtime->begin_command_transaction();
    // The call must be given the runtime's own command transaction; a lock on any other mutex is
    // refused, as the next test shows.
    const NativeTrajectorySample sample = runtime->planned_arm_sample(joints, transaction);
    EXPECT_FALSE(sample.from_motion);
    EXPECT_EQ(sample.motion_id, 0U);
    EXPECT_EQ(sample.positions, c.positions);
    EXPECT_EQ(sample.velocities, c.velocities);
    // A mailbox carries no accelerations, so the sample reports zeros for both joints.
    EXPECT_EQ(sample.accelerations, (std::vector<float>{0.0F, 0.0F}));
  }
}

// The lambda opens its own transaction for each call and returns the exception message, or
// "<sampled>" if nothing was thrown. An empty joint list is refused even while the mailbox is
// invalid, so that check comes before the mailbox's.
TEST_F(TrajectorySample, AnIncompleteOrMissingArmCommandIsRefused) {
  add_arm(0, 2);
  create();
  SafetyRuntimeTestPeer peer(*runtime);
  const std::vector<NativeTrajectoryJoint> joints = trajectory_joints();
  // A joint with neither motor nor name is reported under the fallback name "unknown product
  // joint".
  std::vector<NativeTrajectoryJoint> unnamed_null = joints;
  unnamed_null[1].motor = nullptr;
  unnamed_null[1].name.clear();
  auto refusal = [&](const std::vector<NativeTrajectoryJoint>& list) {
    try {
      auto transaction = runtime->begin_command_transaction();
      runtime->planned_arm_sample(list, transaction);
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string("<sampled>");
  };
  EXPECT_EQ(refusal(joints), "current planned arm reference is unavailable");
  EXPECT_EQ(refusal({}), "planned arm reference has no joints");
  peer.locked([&](SafetyRuntime&) {
    peer.active_mailbox().valid = true;
    peer.active_mailbox().mit_commands = {{motor(0), 0.5F, 0.0F, 5, 1, 0}};
  });
  // Only motor(0) has an MIT command, so the first joint without one, l-joint2, is named.
  EXPECT_EQ(refusal(joints), "current planned MIT reference is incomplete at l-joint2");
  // The second joint's null motor is refused as an invalid joint before its missing command is
  // looked at.
  EXPECT_EQ(refusal(unnamed_null),
            "planned arm reference contains an invalid joint for unknown product joint");
  peer.locked([&](SafetyRuntime&) {
    peer.active_mailbox().mit_commands.clear();
    // Now only motor(1) is commanded, so the scan stops at the first joint, l-joint1.
    peer.active_mailbox().pv_commands = {{motor(1), 0.5F, 0.2F}};
  });
  EXPECT_EQ(refusal(joints), "current planned PV reference is incomplete at l-joint1");
  std::mutex other;
  // Both sample calls throw logic_error for any lock that is not the runtime's command
  // transaction.
  std::unique_lock<std::mutex> foreign(other);
  EXPECT_EQ(thrown_message<std::logic_error>([&] { runtime->planned_arm_sample(joints, foreign); }),
            "planned arm reference requires the Runtime command transaction");
  EXPECT_EQ(thrown_message<std::logic_error>(
                [&] { runtime->planned_trajectory_tail_sample(joints, foreign); }),
            "planned trajectory tail requires the Runtime command transaction");
}

// Three quintic knots at 0, 1 and 2 s (execution kind 0), with the first segment marked as the
// approach. freeze() stops the worker and restarts the motion's clock at t0, so sample_at reads
// the motion at exact offsets from t0.
TEST_F(TrajectorySample, TheRunningMotionIsSampledOnItsOwnClock) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const std::vector<float> from = current_positions();
  NativeTrajectoryRequest plan = request(
      TESSIMOR_CONTROL_MODE_PV, 0,
      {waypoint(0.0, from), waypoint(1.0, shifted(from, 0.1F)), waypoint(2.0, shifted(from, 0.3F))},
      TESSIMOR_OPERATION_MOVE_LINEAR);
  plan.approach_segment_count = 1;
  const std::uint64_t id = start(std::move(plan));
  const TimePoint t0 = freeze();
  SafetyRuntimeTestPeer peer(*runtime);
  auto sample_at = [&](double seconds) {
    NativeTrajectorySample sample;
    peer.locked([&](SafetyRuntime& r) {
      sample = r.trajectory_sample_locked(
          t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
    });
    return sample;
  };
  // A time before t0 clamps to the start of the motion, the first waypoint.
  const NativeTrajectorySample before = sample_at(-1.0);
  EXPECT_TRUE(before.from_motion);
  EXPECT_EQ(before.motion_id, id);
  EXPECT_EQ(before.operation, static_cast<std::uint32_t>(TESSIMOR_OPERATION_MOVE_LINEAR));
  EXPECT_EQ(before.positions, from);
  // The approach is not done: the clock stops at its end, 1 s.
  EXPECT_NEAR(sample_at(1.7).positions[2], from[2] + 0.1F, 1e-6);
  // The velocity is held at its value from the approach's end, 1 s, instead of following the
  // clock.
  EXPECT_NEAR(sample_at(1.7).velocities[2], sample_at(1.0).velocities[2], 1e-6);

  // After the approach a Cartesian move's velocities follow its tracking time scale.
  peer.locked([&](SafetyRuntime&) { peer.active_motion().approach_complete = true; });
  // At 1.5 s, inside the second segment from +0.1 to +0.3 rad, l-joint3 moves faster than 0.1
  // rad/s and is still accelerating.
  const NativeTrajectorySample moving = sample_at(1.5);
  EXPECT_GT(moving.velocities[2], 0.1F);
  EXPECT_NE(moving.accelerations[2], 0.0F);
  // A tracking time scale of 0 keeps the position at the clock's time but zeroes every derivative.
  // The 1.5 s positions therefore match the moving sample exactly, and all seven velocities and
  // accelerations are zero.
  peer.locked([&](SafetyRuntime&) { peer.active_motion().tracking_time_scale = 0.0F; });
  const NativeTrajectorySample paused = sample_at(1.5);
  EXPECT_EQ(paused.positions, moving.positions);
  EXPECT_EQ(paused.velocities, std::vector<float>(7, 0.0F));
  EXPECT_EQ(paused.accelerations, std::vector<float>(7, 0.0F));
  // Past the 2 s end the sample holds the last waypoint, +0.3 rad.
  EXPECT_NEAR(sample_at(9.0).positions[2], from[2] + 0.3F, 1e-6);

  // While the motion runs it is the planned reference, whatever joints are asked for.
  std::vector<NativeTrajectoryJoint> broken = trajectory_joints();
  // A null motor would be refused without a motion, but the running motion answers before the
  // joints are checked.
  broken[0].motor = nullptr;
  auto transaction = runtime->begin_command_transaction();
  EXPECT_TRUE(runtime->planned_arm_sample(broken, transaction).from_motion);
}

// A linear PV motion (execution kind 1) is sampled from the PV reference the control period last
// wrote, not from the clock. After one period at 0.25 s, a sample taken an hour later still
// returns active().pv_reference_positions.
TEST_F(TrajectorySample, LinearPvMotionsAnswerWithTheirPvReference) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  start(move_by(TESSIMOR_CONTROL_MODE_PV, 1, 0.2F, 1.0));
  const TimePoint t0 = freeze();
  ASSERT_TRUE(period(t0, 0.25));
  SafetyRuntimeTestPeer peer(*runtime);
  NativeTrajectorySample sample;
  peer.locked(
      [&](SafetyRuntime& r) { sample = r.trajectory_sample_locked(t0 + std::chrono::hours(1)); });
  EXPECT_EQ(sample.positions, active().pv_reference_positions);
  // The move covers 0.2 rad in 1 s, so l-joint1's velocity is 0.2 rad/s; the PV reference carries
  // no acceleration.
  EXPECT_NEAR(sample.velocities[0], 0.2F, 1e-6);
  EXPECT_EQ(sample.accelerations, std::vector<float>(7, 0.0F));
}

// The tail sample is where the last planned motion ends: the last queued motion if there is one,
// otherwise the active one.
TEST_F(TrajectorySample, TheTailIsWhereTheLastPlannedMotionEnds) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const std::vector<float> from = current_positions();
  const std::vector<NativeTrajectoryJoint> joints = trajectory_joints();
  auto tail = [&] {
    auto transaction = runtime->begin_command_transaction();
    return runtime->planned_trajectory_tail_sample(joints, transaction);
  };
  EXPECT_FALSE(tail().from_motion);  // the enable hold
  EXPECT_EQ(tail().positions, from);

  // The 30 s first motion keeps running through the test, so the next two starts, made with
  // queued=true, wait behind it; each one begins where the previous one ends.
  start(request(TESSIMOR_CONTROL_MODE_PV, 1,
                {waypoint(0.0, from), waypoint(30.0, shifted(from, 0.1F))}));
  const std::vector<float> second_end = shifted(from, 0.3F);
  start(request(TESSIMOR_CONTROL_MODE_PV, 1,
                {waypoint(0.0, shifted(from, 0.1F)), waypoint(1.0, shifted(from, 0.2F))}),
        true);
  const std::uint64_t last =
      start(request(TESSIMOR_CONTROL_MODE_PV, 1,
                    {waypoint(0.0, shifted(from, 0.2F)), waypoint(1.0, second_end)}),
            true);
  // The tail comes from the last queued motion, at rest at +0.3 rad.
  const NativeTrajectorySample queued_end = tail();
  EXPECT_TRUE(queued_end.from_motion);
  EXPECT_EQ(queued_end.motion_id, last);
  for (std::size_t j = 0; j < from.size(); ++j)
    EXPECT_NEAR(queued_end.positions[j], second_end[j], 1e-6);
  EXPECT_EQ(queued_end.velocities, std::vector<float>(7, 0.0F));

  // A completed motion: the tail is its end point, the arm reference its last command.
  ASSERT_TRUE(wait_until([&] { return mailbox().valid; }));
  // After cancelling, the queued motions no longer count. The active motion is then forced to
  // COMPLETED, so the tail falls back to the first motion's end, +0.1 rad.
  runtime->cancel_all_motions();
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked(
      [&](SafetyRuntime&) { peer.active_motion().state = TESSIMOR_MOTION_STATE_COMPLETED; });
  const NativeTrajectorySample completed_end = tail();
  EXPECT_TRUE(completed_end.from_motion);
  EXPECT_NEAR(completed_end.positions[0], from[0] + 0.1F, 1e-6);
  auto transaction = runtime->begin_command_transaction();
  // With the motion completed, the arm reference comes from the mailbox the worker wrote, not from
  // the motion.
  EXPECT_FALSE(runtime->planned_arm_sample(joints, transaction).from_motion);
}

}  // namespace
}  // namespace tessimor::test
