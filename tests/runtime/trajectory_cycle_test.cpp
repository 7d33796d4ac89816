// The command set a running motion leaves in the active mailbox each period: sampling in motor
// units, linear PV references, the approach hold, Cartesian tracking and its failures. The worker
// is frozen and the periods run at exact times.
#include <cmath>
#include <functional>

#include "runtime/trajectory_fixture.h"

namespace tessimor::test {
namespace {

using TrajectoryCycle = TrajectoryFixture;

TEST_F(TrajectoryCycle, MitCommandsFollowTheQuinticInMotorUnits) {
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  NativeTrajectoryRequest plan = request(
      TESSIMOR_CONTROL_MODE_MIT, 0,
      {waypoint(0.0, std::vector<float>(7, 0.0F)), waypoint(1.0, std::vector<float>(7, 0.4F)),
       waypoint(2.0, std::vector<float>(7, 0.6F))});
  NativeTrajectoryJoint& mirrored = plan.joints[1];
  mirrored.direction = -1.0F;
  mirrored.command_velocity_scale = 2.0F;
  mirrored.torque_scale = 3.0F;
  mirrored.feedforward_torque = 0.5F;
  start(std::move(plan));
  const TimePoint t0 = freeze();

  bool at_end = true;
  ASSERT_TRUE(period(t0, 0.5, &at_end));
  EXPECT_FALSE(at_end);
  // From rest to the knot's 0.4 rad with the derived 0.3 rad/s and -0.2 rad/s^2 (central
  // differences): 2.7 s^3 - 3.7 s^4 + 1.4 s^5.
  const double expected_position = 2.7 * 0.125 - 3.7 * 0.0625 + 1.4 * 0.03125;
  const ArmMailbox set = mailbox();
  EXPECT_TRUE(set.valid && set.promote && !set.ordinary);
  EXPECT_EQ(set.lifetime, static_cast<std::uint32_t>(TESSIMOR_COMMAND_LIFETIME_PERSISTENT));
  ASSERT_EQ(set.mit_commands.size(), 7U);
  EXPECT_TRUE(set.pv_commands.empty());
  const TessimorMitCommand& plain = set.mit_commands[0];
  const TessimorMitCommand& flipped = set.mit_commands[1];
  EXPECT_NEAR(plain.position, expected_position, 1e-6);
  EXPECT_NEAR(flipped.position, -expected_position, 1e-6);
  EXPECT_NEAR(flipped.velocity, -2.0F * plain.velocity, 1e-6);
  EXPECT_FLOAT_EQ(flipped.kp, 20.0F);
  EXPECT_FLOAT_EQ(flipped.kd, 1.0F);
  EXPECT_FLOAT_EQ(flipped.feedforward_torque, -1.5F);
  EXPECT_FLOAT_EQ(plain.feedforward_torque, 0.0F);

  // The second segment starts at the knot with the derived velocity; the index never goes back.
  ASSERT_TRUE(period(t0, 1.0));
  EXPECT_EQ(active().segment_index, 1U);
  EXPECT_NEAR(mailbox().mit_commands[0].position, 0.4F, 1e-6);
  EXPECT_NEAR(mailbox().mit_commands[0].velocity, 0.3F, 1e-6);
  const std::uint64_t generation = mailbox().generation;
  ASSERT_TRUE(period(t0, 3.0, &at_end));
  EXPECT_TRUE(at_end);
  EXPECT_GT(mailbox().generation, generation);
  EXPECT_NEAR(mailbox().mit_commands[0].position, 0.6F, 1e-6);
  EXPECT_NEAR(mailbox().mit_commands[0].velocity, 0.0F, 1e-6);
  EXPECT_DOUBLE_EQ(active().elapsed_s, 2.0);
  EXPECT_EQ(runtime->motion_status(1).segment_index, 1U);
}

TEST_F(TrajectoryCycle, LinearPvPlansMoveTheTargetOnlyByWholeSteps) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const std::vector<float> from = current_positions();
  start(request(TESSIMOR_CONTROL_MODE_PV, 1,
                {waypoint(0.0, from), waypoint(1.0, shifted(from, 0.2F))}));
  const TimePoint t0 = freeze();

  ASSERT_TRUE(period(t0, 0.5));
  const float middle = mailbox().pv_commands[0].position;
  EXPECT_NEAR(middle, from[0] + 0.1F, 1e-6);
  EXPECT_NEAR(mailbox().pv_commands[0].velocity, 1.5F * 0.2F + 0.05F, 1e-6);
  // 0.1 ms later the plan moved by 2e-5 rad, less than one step of 25/65535 rad: the target stays
  // while the reference follows the plan.
  ASSERT_TRUE(period(t0, 0.5001));
  EXPECT_EQ(mailbox().pv_commands[0].position, middle);
  EXPECT_NEAR(active().pv_reference_positions[0], from[0] + 0.10002F, 1e-6);
  ASSERT_TRUE(period(t0, 0.503));
  EXPECT_NEAR(mailbox().pv_commands[0].position, from[0] + 0.1006F, 1e-6);

  // At the end the target is the plan's end and the limit falls to 0.05 rad/s, then to the
  // final-hold limit once the arm stands still there.
  bool at_end = false;
  ASSERT_TRUE(period(t0, 1.2, &at_end));
  EXPECT_TRUE(at_end);
  EXPECT_NEAR(mailbox().pv_commands[0].position, from[0] + 0.2F, 1e-6);
  EXPECT_FLOAT_EQ(mailbox().pv_commands[0].velocity, 0.05F);
  EXPECT_FLOAT_EQ(active().pv_reference_velocities[0], 0.0F);
  place_motors(shifted(from, 0.2F));
  ASSERT_TRUE(period(t0, 1.21));
  EXPECT_TRUE(active().stationary_hold);
  ASSERT_TRUE(period(t0, 1.22));
  EXPECT_FLOAT_EQ(mailbox().pv_commands[0].velocity, 0.1F);
}

TEST_F(TrajectoryCycle, QuinticPvUsesTheJointLimitsAndSlowsArrivedJoints) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  start(move_by(TESSIMOR_CONTROL_MODE_PV, 0, 0.2F, 1.0));
  const TimePoint t0 = freeze();
  ASSERT_TRUE(period(t0, 0.5));
  EXPECT_FLOAT_EQ(mailbox().pv_commands[3].velocity, 1.5F);
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.active_motion().arrived_joint_mask = 1U << 3; });
  ASSERT_TRUE(period(t0, 1.1));
  EXPECT_FLOAT_EQ(mailbox().pv_commands[2].velocity, 1.5F);
  EXPECT_FLOAT_EQ(mailbox().pv_commands[3].velocity, 0.05F);
}

TEST_F(TrajectoryCycle, TheApproachHoldsItsEndUntilItArrives) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const std::vector<float> from = current_positions();
  NativeTrajectoryRequest plan =
      request(TESSIMOR_CONTROL_MODE_PV, 1,
              {waypoint(0.0, from), waypoint(0.5, shifted(from, 0.05F)),
               waypoint(1.0, shifted(from, 0.1F)), waypoint(2.0, shifted(from, 0.3F))});
  plan.approach_segment_count = 2;
  plan.approach_time_s = 1.2;
  start(std::move(plan));
  const TimePoint t0 = freeze();

  bool at_end = false;
  ASSERT_TRUE(period(t0, 1.5, &at_end));
  EXPECT_TRUE(at_end);
  EXPECT_NEAR(mailbox().pv_commands[0].position, from[0] + 0.1F, 1e-6);
  EXPECT_EQ(active().segment_index, 1U);
  EXPECT_DOUBLE_EQ(active().elapsed_s, 1.2);
  EXPECT_FALSE(active().approach_complete);

  // Once the arm holds the approach end for 200 ms the main phase continues from the planned end
  // of the approach (1.2 s), not from where the wall clock is.
  place_motors(shifted(from, 0.1F));
  ASSERT_TRUE(period(t0, 1.6));
  ASSERT_TRUE(period(t0, 1.9));
  EXPECT_TRUE(active().approach_complete);
  EXPECT_EQ(SafetyRuntimeTestPeer(*runtime).next_control_deadline(),
            t0 + std::chrono::milliseconds(1900));
  ASSERT_TRUE(period(t0, 2.0, &at_end));
  EXPECT_FALSE(at_end);
  EXPECT_NEAR(active().elapsed_s, 1.3, 1e-9);
  EXPECT_NEAR(mailbox().pv_commands[0].position, from[0] + 0.16F, 1e-6);
}

class CartesianTracking : public TrajectoryCycle {
 protected:
  // A PV move linear with quintic segments from the present positions, 0.2 rad in 1 s.
  TimePoint start_tracked(double estimated_completion_s, float distance = 0.2F) {
    create_enabled(TESSIMOR_CONTROL_MODE_PV);
    NativeTrajectoryRequest plan =
        move_by(TESSIMOR_CONTROL_MODE_PV, 0, distance, 1.0, TESSIMOR_OPERATION_MOVE_LINEAR);
    plan.estimated_completion_s = estimated_completion_s;
    start(std::move(plan));
    return freeze();
  }
  void set_tracking_error(float error) {
    SafetyRuntimeTestPeer peer(*runtime);
    peer.locked([&](SafetyRuntime&) {
      peer.active_motion().tracking_error_valid = true;
      peer.active_motion().tracking_position_error = error;
      peer.active_motion().tracking_error_joint = "l-joint3";
    });
  }
};

TEST_F(CartesianTracking, ALostArmStopsThePlanClockAndFailsAfterOneSecond) {
  const TimePoint t0 = start_tracked(1.0);
  ASSERT_TRUE(period(t0, 0.3));
  const float paused_at = mailbox().pv_commands[0].position;
  set_tracking_error(0.07F);
  for (double t : {0.31, 0.5, 1.0, 1.3}) {
    ASSERT_TRUE(period(t0, t)) << t;
    EXPECT_NEAR(mailbox().pv_commands[0].position, paused_at, 1e-6) << t;
    EXPECT_FLOAT_EQ(mailbox().pv_commands[0].velocity, 0.35F) << t;  // 5 x 0.07 rad
  }
  EXPECT_FLOAT_EQ(active().tracking_time_scale, 0.0F);
  std::string error;
  EXPECT_FALSE(period(t0, 1.3101, nullptr, &error));
  EXPECT_EQ(error,
            "Cartesian tracking error did not recover at l-joint3: position_error=0.070000 rad, "
            "pause_threshold=0.060000 rad");
  // A recovered arm lets the clock run on.
  set_tracking_error(0.01F);
  ASSERT_TRUE(period(t0, 1.32));
  EXPECT_FLOAT_EQ(active().tracking_time_scale, 1.0F);
}

TEST_F(CartesianTracking, WithTimeToSpareThePlanClockKeepsRunning) {
  const TimePoint t0 = start_tracked(1.5);
  ASSERT_TRUE(period(t0, 0.3));
  const float before = mailbox().pv_commands[0].position;
  set_tracking_error(0.07F);
  ASSERT_TRUE(period(t0, 0.5));
  EXPECT_GT(mailbox().pv_commands[0].position, before + 0.01F);
  // Past the plan's end only the remaining error is corrected, at most at 0.5 rad/s.
  bool at_end = false;
  ASSERT_TRUE(period(t0, 1.1, &at_end));
  EXPECT_TRUE(at_end);
  EXPECT_FLOAT_EQ(mailbox().pv_commands[0].velocity, 0.5F);
  set_tracking_error(0.04F);
  ASSERT_TRUE(period(t0, 1.2));
  EXPECT_FLOAT_EQ(mailbox().pv_commands[0].velocity, 0.4F);
  set_tracking_error(0.01F);
  ASSERT_TRUE(period(t0, 1.3));
  EXPECT_FLOAT_EQ(mailbox().pv_commands[0].velocity, 0.2F);  // the configured hold velocity
}

TEST_F(CartesianTracking, ABarelyMovingPlanKeepsItsTargetsForTenMilliseconds) {
  const TimePoint t0 = start_tracked(1.0, 0.01F);
  set_tracking_error(0.001F);
  ASSERT_TRUE(period(t0, 0.5));
  const float held = mailbox().pv_commands[0].position;
  ASSERT_TRUE(period(t0, 0.509));
  EXPECT_EQ(mailbox().pv_commands[0].position, held);
  ASSERT_TRUE(period(t0, 0.5101));
  EXPECT_GT(mailbox().pv_commands[0].position, held);
}

TEST_F(TrajectoryCycle, ABrokenPlanFailsThePeriodAndLeavesTheMailbox) {
  struct Case {
    const char* expected;
    std::function<void(TrajectoryControl&)> break_plan;
  };
  const std::vector<Case> cases{
      {"trajectory plan is internally empty", [](TrajectoryControl& m) { m.segments.clear(); }},
      {"trajectory produced a non-finite sample",
       [](TrajectoryControl& m) { m.segments[0].coefficients[2][3] = std::nan(""); }},
      {"trajectory PV reference state is internally inconsistent",
       [](TrajectoryControl& m) { m.pv_sent_positions.pop_back(); }},
  };
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  start(move_by(TESSIMOR_CONTROL_MODE_PV, 1, 0.1F, 1.0));
  const TimePoint t0 = freeze();
  ASSERT_TRUE(period(t0, 0.1));
  const TrajectoryControl intact = active();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    SafetyRuntimeTestPeer peer(*runtime);
    peer.locked([&](SafetyRuntime&) {
      peer.active_motion() = intact;
      c.break_plan(peer.active_motion());
    });
    const std::uint64_t generation = mailbox().generation;
    std::string error;
    EXPECT_FALSE(period(t0, 0.2, nullptr, &error));
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(mailbox().generation, generation);
  }
}

// A motion whose estimate lies just below its duration still reaches the end of its plan, so its
// arrival is judged and it completes.
TEST_F(TrajectoryCycle, AnEstimateJustBelowTheDurationStillEnds) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  NativeTrajectoryRequest plan = move_by(TESSIMOR_CONTROL_MODE_PV, 1, 0.1F, 1.0);
  plan.estimated_completion_s = 1.0 - 0.5e-6;
  const std::vector<float> end = plan.waypoints.back().positions;
  const std::uint64_t id = start(std::move(plan));
  const TimePoint t0 = freeze();
  place_motors(end);
  bool at_end = false;
  ASSERT_TRUE(period(t0, 1.0, &at_end));
  EXPECT_TRUE(at_end);
  EXPECT_NEAR(mailbox().pv_commands[0].position, end[0], 1e-6);
  ASSERT_TRUE(period(t0, 1.3));
  EXPECT_EQ(motion_state(id), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_COMPLETED));
  EXPECT_FLOAT_EQ(runtime->motion_status(id).progress, 1.0F);
}

}  // namespace
}  // namespace tessimor::test
