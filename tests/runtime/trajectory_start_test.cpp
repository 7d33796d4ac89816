// Validation of trajectory requests and the start or queueing of motions.
#include <cmath>
#include <functional>
#include <mutex>

#include "runtime/runtime_trajectory_segments.h"
#include "runtime/trajectory_fixture.h"

namespace tessimor::test {
namespace {

using TrajectoryStart = TrajectoryFixture;

// A request that passes every check of its content reaches the runtime's state check, which a
// runtime that never connected refuses.
constexpr const char* kContentAccepted = "Tessimor runtime is not accepting motion commands";

// Every case applies one change to a valid plan: seven joints moving from 0.1 to 0.2 rad in 1 s as
// linear PV (execution kind 1). The runtime is created but never enabled, so a plan that passes
// all content checks is refused with kContentAccepted, and every other message shows which check
// caught it first.
TEST_F(TrajectoryStart, RequestContentIsCheckedInOrder) {
  create();
  // Joint checks name the first joint at fault. A repeated motor is reported at its second use,
  // l-joint5, and a lower limit of 2 equal to the upper limit makes l-joint1 invalid. A PV limit
  // of 2.5 exceeds max_velocity 2, and a final-hold limit of 1.6 exceeds the 1.5 PV limit, while
  // the fixture's 0.1 passes.
  struct Case {
    const char* name;
    std::function<void(NativeTrajectoryRequest&)> change;
    std::string expected;
  };
  // Sets every joint of waypoint k to value, leaving the other waypoint inside the limits.
  auto set_positions = [](NativeTrajectoryRequest& r, std::size_t k, float value) {
    r.waypoints[k].positions.assign(r.joints.size(), value);
  };
  // Counts are checked before contents, so 33 default joints or 30001 empty waypoints get only the
  // count message. A 2-segment approach is refused on this one-segment plan. Exactly 3600 s is
  // accepted and 3600.5 s is not. An estimated completion may fall 0.5e-6 s short of the last
  // waypoint, but not 2e-6 s. A mask bit 7 has no joint among the seven (bits 0 to 6).
  const std::vector<Case> cases{
      {"valid", [](NativeTrajectoryRequest&) {}, kContentAccepted},
      {"mode", [](NativeTrajectoryRequest& r) { r.control_mode = 3; },
       "trajectory control mode is invalid"},
      {"linear in MIT",
       [](NativeTrajectoryRequest& r) { r.control_mode = TESSIMOR_CONTROL_MODE_MIT; },
       "TrajectoryPv execution requires PV motor mode"},
      {"linear limits", [](NativeTrajectoryRequest& r) { r.pv_velocity_cap = 0.0F; },
       "trajectory PV requires positive finite PV motion limits"},
      {"no joints", [](NativeTrajectoryRequest& r) { r.joints.clear(); },
       "trajectory joint count is invalid"},
      {"33 joints", [](NativeTrajectoryRequest& r) { r.joints.resize(33); },
       "trajectory joint count is invalid"},
      {"one waypoint", [](NativeTrajectoryRequest& r) { r.waypoints.pop_back(); },
       "trajectory waypoint count is below 2 or exceeds native capacity"},
      {"30001 waypoints", [](NativeTrajectoryRequest& r) { r.waypoints.resize(30001); },
       "trajectory waypoint count is below 2 or exceeds native capacity"},
      {"approach covers everything",
       [](NativeTrajectoryRequest& r) { r.approach_segment_count = 2; },
       "trajectory approach segment count is invalid"},
      {"part of the arm",
       [](NativeTrajectoryRequest& r) {
         // Dropping the last joint together with its position at every waypoint leaves a
         // consistent request that is refused only for not covering the whole arm.
         r.joints.pop_back();
         for (auto& w : r.waypoints) w.positions.pop_back();
       },
       "trajectory must cover the complete fixed arm layout"},
      {"direction", [](NativeTrajectoryRequest& r) { r.joints[2].direction = 0.999F; },
       "trajectory contains invalid joint configuration for l-joint3"},
      {"repeated motor", [](NativeTrajectoryRequest& r) { r.joints[4].motor = r.joints[1].motor; },
       "trajectory contains invalid joint configuration for l-joint5"},
      {"limits", [](NativeTrajectoryRequest& r) { r.joints[0].lower = 2.0F; },
       "trajectory contains invalid joint configuration for l-joint1"},
      {"PV limit", [](NativeTrajectoryRequest& r) { r.joints[1].pv_velocity_limit = 2.5F; },
       "trajectory contains invalid PV velocity limit for l-joint2"},
      {"final hold",
       [](NativeTrajectoryRequest& r) { r.joints[1].pv_final_hold_velocity_limit = 1.6F; },
       "trajectory contains invalid PV final-hold velocity limit for l-joint2"},
      {"linear velocity", [](NativeTrajectoryRequest& r) { r.pv_velocity = 2.5F; },
       "trajectory PV limits exceed product limits for l-joint1"},
      {"MIT gains",
       [](NativeTrajectoryRequest& r) {
         // Execution kind 0 is set as well, since MIT with kind 1 stops at the linear-PV check; kd
         // 5.5 is then the only fault.
         r.control_mode = TESSIMOR_CONTROL_MODE_MIT;
         r.execution_kind = 0;
         r.joints[6].kd = 5.5F;
       },
       "trajectory contains invalid MIT configuration for l-joint7"},
      {"first time", [](NativeTrajectoryRequest& r) { r.waypoints[0].time_s = -1.0; },
       "trajectory first timestamp must be finite and non-negative"},
      {"time order", [](NativeTrajectoryRequest& r) { r.waypoints[1].time_s = 0.0; },
       "trajectory timestamps must be finite and strictly increasing"},
      {"mask bit", [](NativeTrajectoryRequest& r) { r.waypoints[1].velocity_mask = 1U << 7; },
       "trajectory derivative mask contains an unknown joint bit"},
      {"waypoint size", [](NativeTrajectoryRequest& r) { r.waypoints[1].accelerations.pop_back(); },
       "trajectory waypoint does not match the arm joint count"},
      {"non-finite", [](NativeTrajectoryRequest& r) { r.waypoints[1].positions[0] = NAN; },
       "trajectory target waypoint contains a non-finite position for l-joint1"},
      {"given velocity",
       [](NativeTrajectoryRequest& r) {
         // Mask value 2 (bit 1) marks l-joint2's velocity as given; -2.5 rad/s exceeds its 2 rad/s
         // limit in magnitude.
         r.waypoints[0].velocity_mask = 2;
         r.waypoints[0].velocities[1] = -2.5F;
       },
       "trajectory start waypoint velocity is invalid for l-joint2"},
      {"given acceleration",
       [](NativeTrajectoryRequest& r) {
         // Mask bit 0 selects l-joint1, whose 9 rad/s^2 exceeds the fixture's 8 rad/s^2 limit.
         r.waypoints[1].acceleration_mask = 1;
         r.waypoints[1].accelerations[0] = 9.0F;
       },
       "trajectory target waypoint acceleration is invalid for l-joint1"},
      {"start out of limits", [&](NativeTrajectoryRequest& r) { set_positions(r, 0, -2.1F); },
       "trajectory start waypoint exceeds product position limits: l-joint1 position=-2.1 rad, "
       "allowed=[-2, 2] rad"},
      {"long", [](NativeTrajectoryRequest& r) { r.waypoints[1].time_s = 3600.5; },
       "trajectory duration must be positive and no greater than one hour"},
      {"early estimate", [](NativeTrajectoryRequest& r) { r.estimated_completion_s = 1.0 - 2e-6; },
       "trajectory estimated completion time must be finite, no earlier than the last reference, "
       "and no greater than one hour"},
      {"approach time", [](NativeTrajectoryRequest& r) { r.approach_time_s = 1.0; },
       "trajectory estimated approach time must be finite and inside the estimated total time"},
      {"bare approach time", [](NativeTrajectoryRequest& r) { r.approach_time_s = 0.0; },
       kContentAccepted},
      {"hour",
       [](NativeTrajectoryRequest& r) {
         // The waypoint time and the estimate both sit exactly at the one-hour bound, which is
         // inclusive.
         r.waypoints[1].time_s = 3600.0;
         r.estimated_completion_s = 3600.0;
       },
       kContentAccepted},
      {"estimate within the slack",
       [](NativeTrajectoryRequest& r) { r.estimated_completion_s = 1.0 - 0.5e-6; },
       kContentAccepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plan is built for each case, so changes never add up.
    NativeTrajectoryRequest plan = request(
        TESSIMOR_CONTROL_MODE_PV, 1,
        {waypoint(0.0, std::vector<float>(7, 0.1F)), waypoint(1.0, std::vector<float>(7, 0.2F))});
    c.change(plan);
    // start_refusal returns "<started>" if nothing is thrown, which matches no expected text.
    EXPECT_EQ(start_refusal(std::move(plan)), c.expected);
  }
}

// l-joint1 follows path with one waypoint per second while the other joints stay at 0. With
// allow_out_of_limit_start, a start below -2 is accepted only under three conditions. No later
// waypoint may fall below the previous one, within a small slack (-2.0500005 after -2.05 passes).
// The last waypoint must be back inside. Once inside, the joint must not leave again. Refusals
// number waypoints from 1, so path index 2 is "waypoint 3".
TEST_F(TrajectoryStart, OutOfLimitStartsMustComeBackInside) {
  create();
  struct Case {
    const char* name;
    std::vector<float> path;  // l-joint1 at each waypoint, one second apart
    bool allowed;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"not allowed",
       {-2.1F, -1.9F},
       false,
       "trajectory start waypoint exceeds product position limits: l-joint1 position=-2.1 rad, "
       "allowed=[-2, 2] rad"},
      {"rising back", {-2.1F, -2.05F, -2.0500005F, -1.5F}, true, kContentAccepted},
      {"still outside at the end",
       {-2.1F, -2.05F},
       true,
       "trajectory target waypoint cannot recover an out-of-limit start: l-joint1 "
       "position=-2.05 rad, start_position=-2.1 rad, previous_position=-2.1 rad, "
       "allowed=[-2, 2] rad"},
      {"leaving again",
       {-2.1F, -1.9F, -2.05F, -1.0F},
       true,
       "trajectory waypoint 3 cannot recover an out-of-limit start: l-joint1 position=-2.05 rad, "
       "start_position=-2.1 rad, previous_position=-1.9 rad, allowed=[-2, 2] rad"},
      {"falling further",
       {-2.1F, -2.2F, -1.0F},
       true,
       "trajectory waypoint 2 cannot recover an out-of-limit start: l-joint1 position=-2.2 rad, "
       "start_position=-2.1 rad, previous_position=-2.1 rad, allowed=[-2, 2] rad"},
      {"another joint leaving",
       {0.0F, 2.1F, 0.0F},
       true,
       "trajectory waypoint 2 exceeds product position limits: l-joint1 position=2.1 rad, "
       "allowed=[-2, 2] rad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NativeTrajectoryWaypoint> waypoints;
    for (std::size_t k = 0; k < c.path.size(); ++k) {
      std::vector<float> positions(7, 0.0F);
      positions[0] = c.path[k];
      waypoints.push_back(waypoint(static_cast<double>(k), positions));
    }
    NativeTrajectoryRequest plan = request(TESSIMOR_CONTROL_MODE_PV, 1, std::move(waypoints));
    // Without the flag the out-of-limit start is refused as an ordinary limit breach of the start
    // waypoint.
    plan.allow_out_of_limit_start = c.allowed;
    EXPECT_EQ(start_refusal(std::move(plan)), c.expected);
  }
  // A quintic plan is checked between its knots too.
  NativeTrajectoryRequest bulge = request(
      TESSIMOR_CONTROL_MODE_PV, 0,
      {waypoint(0.0, std::vector<float>(7, 1.9F)), waypoint(1.0, std::vector<float>(7, 1.9F))});
  // Quintic execution (kind 0) with a given start velocity of 1 rad/s for l-joint1: both knots sit
  // at 1.9 rad, so the path overshoots 2 between them. Only the message prefix is checked, through
  // rfind at position 0, because the printed peak value is not pinned.
  bulge.waypoints[0].velocity_mask = 1;
  bulge.waypoints[0].velocities[0] = 1.0F;
  const std::string refused = start_refusal(std::move(bulge));
  EXPECT_EQ(refused.rfind("trajectory segment 1 exceeds product position limits: l-joint1 "
                          "position=2.0",
                          0),
            0U)
      << refused;
}

// Waypoints at 5.0 and 6.5 s are rebased so the motion starts at 0 and lasts 1.5 s; with no
// estimate given, the estimated completion equals the duration. A tracking mask of 0 becomes all
// seven joints, 0x7F, and the first motion id is 1.
TEST_F(TrajectoryStart, AStartedMotionIsRebasedAndRuns) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const std::vector<float> from = current_positions();
  NativeTrajectoryRequest plan = request(
      TESSIMOR_CONTROL_MODE_PV, 1, {waypoint(5.0, from), waypoint(6.5, shifted(from, 0.05F))});
  plan.tracking_joint_mask = 0;
  EXPECT_EQ(start(std::move(plan)), 1U);
  const TrajectoryControl motion = active();
  EXPECT_EQ(motion.state, static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_RUNNING));
  EXPECT_DOUBLE_EQ(motion.duration_s, 1.5);
  EXPECT_DOUBLE_EQ(motion.estimated_completion_s, 1.5);
  ASSERT_EQ(motion.segments.size(), 1U);
  EXPECT_DOUBLE_EQ(motion.segments[0].start_s, 0.0);
  EXPECT_EQ(motion.waypoint_count, 2U);
  EXPECT_EQ(motion.tracking_joint_mask, 0x7FU);
  EXPECT_EQ(runtime->motion_status(1).state, 1U);
  // The worker runs the motion at once.
  ASSERT_TRUE(wait_until([&] { return mailbox().valid && !mailbox().ordinary; }));
  // Once the worker runs the motion, the runtime state is RUNNING.
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_RUNNING);
}

// Knots 0.4 s and 0.6 s apart: each segment keeps its own duration, and the velocity and
// acceleration derived at the inner knot (unequal central differences) join both segments.
TEST_F(TrajectoryStart, UnequalWaypointIntervalsJoinSmoothlyAtTheirKnots) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const std::vector<float> from = current_positions();
  start(request(TESSIMOR_CONTROL_MODE_PV, 0,
                {waypoint(0.0, from), waypoint(0.4, shifted(from, 0.1F)),
                 waypoint(1.0, shifted(from, 0.15F))}));
  const TrajectoryControl motion = active();
  ASSERT_EQ(motion.segments.size(), 2U);
  const TrajectorySegment& first = motion.segments[0];
  const TrajectorySegment& second = motion.segments[1];
  EXPECT_DOUBLE_EQ(first.duration_s, 0.4);
  EXPECT_DOUBLE_EQ(second.start_s, 0.4);
  EXPECT_DOUBLE_EQ(second.duration_s, 0.6);
  for (std::size_t j = 0; j < from.size(); ++j) {
    SCOPED_TRACE(j);
    const double p0 = from[j];
    // p1 and p2 are rounded through float as the waypoints were, so the expected values match what
    // the plan stores.
    const double p1 = static_cast<double>(from[j] + 0.1F);
    const double p2 = static_cast<double>(from[j] + 0.15F);
    // The inner-knot velocity is the slope across both intervals: 0.15 rad over 1.0 s is 0.15
    // rad/s. The acceleration is twice the change between the two interval slopes, divided by
    // their combined span: 2 * (0.05/0.6 - 0.1/0.4) / 1.0 is about -0.333 rad/s^2.
    const double velocity = (p2 - p0) / 1.0;
    const double acceleration = 2.0 * ((p2 - p1) / 0.6 - (p1 - p0) / 0.4) / 1.0;
    // Each segment stores one coefficient set per joint in its own normalized time, so slopes are
    // divided by that segment's duration and curvatures by its square.
    const SegmentCoefficients& a = first.coefficients[j];
    const SegmentCoefficients& b = second.coefficients[j];
    EXPECT_NEAR(segment_end(a), p1, 1e-6);
    EXPECT_NEAR(b[0], p1, 1e-6);
    EXPECT_NEAR(segment_slope(a, 1.0) / 0.4, velocity, 1e-5);
    EXPECT_NEAR(segment_slope(b, 0.0) / 0.6, velocity, 1e-5);
    EXPECT_NEAR(segment_curvature(a, 1.0) / (0.4 * 0.4), acceleration, 1e-4);
    EXPECT_NEAR(segment_curvature(b, 0.0) / (0.6 * 0.6), acceleration, 1e-4);
  }
}

// Two 16-motor arms give 32 joints, filling every bit of the tracking mask. Bit 31 alone is kept
// as given, while a mask of 0 becomes all 32 bits.
TEST_F(TrajectoryStart, ThirtyTwoJointsTakeAnyTrackingMask) {
  add_arm(0, 16);
  add_arm(1, 16);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  NativeTrajectoryRequest plan = move_by(TESSIMOR_CONTROL_MODE_PV, 1, 0.01F, 0.5);
  plan.tracking_joint_mask = 1U << 31;
  start(std::move(plan));
  EXPECT_EQ(active().tracking_joint_mask, 1U << 31);
  // Without cancelling, a second non-queued start would be refused, because the running motion
  // owns the arm commands.
  runtime->cancel_all_motions();
  start(move_by(TESSIMOR_CONTROL_MODE_PV, 1, 0.01F, 0.5));
  EXPECT_EQ(active().tracking_joint_mask, 0xFFFFFFFFU);
}

// Each runtime-side fault is set up alone and cleared before the next: mode, power feedback,
// feedback age, runtime state, ordinary bimanual control, the command transaction, the planning
// token and the tracking mask.
TEST_F(TrajectoryStart, TheRuntimeMustAcceptTheMotion) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  auto plan = [&] { return move_by(TESSIMOR_CONTROL_MODE_PV, 1, 0.05F, 1.0); };

  EXPECT_EQ(start_refusal(move_by(TESSIMOR_CONTROL_MODE_MIT, 0, 0.05F, 1.0)),
            "trajectory mode does not match the active Runtime mode");
  // Listing motor(2) as powered off in the runtime disagrees with the backend's feedback, which is
  // reported at l-joint3.
  peer.locked([&](SafetyRuntime&) { peer.powered_off() = {motor(2)}; });
  EXPECT_EQ(start_refusal(plan()),
            "trajectory start power feedback disagrees with Runtime at l-joint3");
  peer.locked([&](SafetyRuntime&) { peer.powered_off().clear(); });
  // A feedback age of 100'000'001 is too old for a start; 1'000'000 is fresh again.
  backend->set_feedback_age(motor(1), 100'000'001);
  EXPECT_EQ(start_refusal(plan()),
            "trajectory start requires fresh fault-free feedback at l-joint2");
  backend->set_feedback_age(motor(1), 1'000'000);
  peer.locked([&](SafetyRuntime&) { peer.state() = TESSIMOR_RUNTIME_STATE_DEGRADED; });
  EXPECT_EQ(start_refusal(plan()), "cannot start a trajectory while Runtime is degraded");
  peer.locked([&](SafetyRuntime&) { peer.state() = TESSIMOR_RUNTIME_STATE_ENABLED; });
  // Without an arm command the worker has nothing to derive a follower from.
  peer.locked([&](SafetyRuntime&) {
    peer.active_mailbox() = ArmMailbox{};
    peer.start_follow(0, std::vector<float>(14, 0.0F));
  });
  EXPECT_EQ(start_refusal(plan()), "trajectory cannot replace active bimanual ordinary control");
  peer.stop_follow();
  std::mutex other;
  // A lock on a mutex other than the runtime's throws logic_error rather than giving a refusal
  // message.
  std::unique_lock<std::mutex> foreign(other);
  EXPECT_EQ(thrown_message<std::logic_error>(
                [&] { runtime->start_trajectory(plan(), foreign, false, 0); }),
            "invalid Runtime command transaction");

  // A planning token that is no longer the runtime's refuses the start; the current one is used up.
  std::uint64_t token = 0;
  {
    auto transaction = runtime->begin_command_transaction();
    token = runtime->begin_command_planning(transaction, false);
  }
  // Cancelling the token makes it stale, so the start below fails with runtime_error even inside a
  // valid transaction.
  runtime->cancel_command_planning(token);
  {
    auto transaction = runtime->begin_command_transaction();
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { runtime->start_trajectory(plan(), transaction, false, token); }),
              "Runtime state changed while planning the trajectory");
    token = runtime->begin_command_planning(transaction, false);
    // No earlier refusal drew an id, so this first accepted start gets 1.
    EXPECT_EQ(runtime->start_trajectory(plan(), transaction, false, token), 1U);
  }
  // A successful start uses up the token: the runtime's active planning token is back to 0.
  EXPECT_EQ(peer.active_planning_token(), 0U);
  // A mask naming a joint the motion does not have is refused after the id was drawn.
  NativeTrajectoryRequest masked = plan();
  masked.tracking_joint_mask = 1U << 7;
  EXPECT_EQ(start_refusal(std::move(masked), true),
            "Cartesian tracking joint mask exceeds the trajectory joints");
  // The refused masked start drew id 2, so this queued start gets 3.
  EXPECT_EQ(start(plan(), true), 3U);
}

// While one 20 s motion runs, 64 queued starts are accepted and the 65th is refused;
// motion_arrived stays false while the motion runs.
TEST_F(TrajectoryStart, MotionsQueueBehindTheRunningOneUpTo64) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const std::vector<float> from = current_positions();
  auto hold_plan = [&] {
    return request(TESSIMOR_CONTROL_MODE_PV, 1,
                   {waypoint(0.0, from), waypoint(20.0, shifted(from, 0.01F))});
  };
  const std::uint64_t running = start(hold_plan());
  // Without queued=true a second start is refused while a motion runs.
  EXPECT_EQ(start_refusal(hold_plan()), "arm commands are owned by an active native trajectory");
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(motion_state(start(hold_plan(), true)),
              static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_QUEUED));
  }
  EXPECT_EQ(start_refusal(hold_plan(), true), "motion queue is full");
  EXPECT_EQ(motion_state(running), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_RUNNING));
  EXPECT_FALSE(runtime->motion_arrived());

  // With nothing running a queued start runs at once and archives the ended motion.
  runtime->cancel_all_motions();
  const std::uint64_t next = start(hold_plan(), true);
  EXPECT_EQ(motion_state(next), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_RUNNING));
  // The replaced motion keeps its cancelled state and message after the new start archives it.
  EXPECT_EQ(motion_state(running), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_CANCELLED));
  EXPECT_STREQ(runtime->motion_status(running).message, "all motions cancelled");
}

// A 0.05 s move of 0.02 rad finishes on the worker. A new start replaces the completed motion
// while its status stays COMPLETED, and the second motion completes too. Afterwards the mailbox
// still holds a trajectory command rather than ordinary control.
TEST_F(TrajectoryStart, AStartArchivesTheCompletedMotionItReplaces) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const std::uint64_t first = start(move_by(TESSIMOR_CONTROL_MODE_PV, 1, 0.02F, 0.05));
  ASSERT_TRUE(wait_for_motion_state(first, TESSIMOR_MOTION_STATE_COMPLETED));
  const std::uint64_t second = start(move_by(TESSIMOR_CONTROL_MODE_PV, 1, -0.02F, 0.05));
  EXPECT_EQ(motion_state(first), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_COMPLETED));
  EXPECT_NE(motion_state(second), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_NONE));
  ASSERT_TRUE(wait_for_motion_state(second, TESSIMOR_MOTION_STATE_COMPLETED));
  EXPECT_FALSE(mailbox().ordinary);
}

}  // namespace
}  // namespace tessimor::test
