// Arrival of motions: hold windows, settling, timeouts, hand-over, reopened holds and the queue's
// advance. Most tests freeze the worker and run the periods at exact times with motors placed by
// hand; the last ones let the worker drive the fake motors.
#include <cmath>
#include <string>

#include "runtime/trajectory_fixture.h"

namespace tessimor::test {
namespace {

class TrajectoryArrival : public TrajectoryFixture {
 protected:
  // A linear PV move by `offset` in 1 s, started and frozen; returns the start of its clock.
  TimePoint start_move(std::uint32_t mode, double estimated_completion_s, float offset = 0.1F,
                       std::uint32_t operation = TESSIMOR_OPERATION_MOVE_POSE) {
    create_enabled(mode);
    from = current_positions();
    NativeTrajectoryRequest plan =
        request(mode, mode == TESSIMOR_CONTROL_MODE_PV ? 1 : 0,
                {waypoint(0.0, from), waypoint(1.0, shifted(from, offset))}, operation);
    plan.estimated_completion_s = estimated_completion_s;
    id = start(std::move(plan));
    target = shifted(from, offset);
    return freeze();
  }

  // A linear PV plan of two 1 s segments, the first of them an approach ending at 0.05 rad,
  // estimated to end at `approach_time_s`; started and frozen.
  TimePoint start_approach(double approach_time_s) {
    create_enabled(TESSIMOR_CONTROL_MODE_PV);
    from = current_positions();
    NativeTrajectoryRequest plan =
        request(TESSIMOR_CONTROL_MODE_PV, 1,
                {waypoint(0.0, from), waypoint(1.0, shifted(from, 0.05F)),
                 waypoint(2.0, shifted(from, 0.1F))});
    plan.approach_segment_count = 1;
    plan.approach_time_s = approach_time_s;
    id = start(std::move(plan));
    return freeze();
  }

  // A fresh runtime enabled in `mode` with the worker running; returns the execution kind of
  // `mode`'s plans.
  std::uint32_t restart_enabled(std::uint32_t mode) {
    start_over();
    create_enabled(mode);
    from = current_positions();
    return mode == TESSIMOR_CONTROL_MODE_PV ? 1 : 0;
  }

  std::uint32_t state() { return motion_state(id); }

  std::vector<float> from;
  std::vector<float> target;
  std::uint64_t id = 0;
};

constexpr std::uint32_t kRunning = TESSIMOR_MOTION_STATE_RUNNING;
constexpr std::uint32_t kCompleted = TESSIMOR_MOTION_STATE_COMPLETED;
constexpr std::uint32_t kFaulted = TESSIMOR_MOTION_STATE_FAULTED;

TEST_F(TrajectoryArrival, AnArmStandingAtTheEndFor200msHasArrived) {
  const TimePoint t0 = start_move(TESSIMOR_CONTROL_MODE_PV, 1.0);
  place_motors(target);
  ASSERT_TRUE(period(t0, 1.0));
  EXPECT_TRUE(active().stationary_hold);
  ASSERT_TRUE(period(t0, 1.1999));
  EXPECT_EQ(state(), kRunning);
  ASSERT_TRUE(period(t0, 1.2));
  EXPECT_EQ(state(), kCompleted);
  const TrajectoryControl completed = active();
  EXPECT_TRUE(completed.settling_hold);
  EXPECT_EQ(completed.arrived_joint_mask, 0x7FU);
  // The end is held gently from now on.
  for (const TessimorPosVelCommand& command : mailbox().pv_commands) {
    EXPECT_FLOAT_EQ(command.velocity, 0.1F);
  }
  EXPECT_TRUE(runtime->motion_arrived());
}

TEST_F(TrajectoryArrival, SettlingWaitsForTheEstimateButNotForStillness) {
  const TimePoint t0 = start_move(TESSIMOR_CONTROL_MODE_PV, 1.5);
  for (double t : {1.0, 1.1, 1.3, 1.49}) {
    // New feedback within the settle tolerance, one joint still moving faster than 0.05 rad/s.
    place_motors(shifted(target, 0.004F));
    backend->set_velocity(motor(2), 0.2F);
    ASSERT_TRUE(period(t0, t));
    EXPECT_EQ(state(), kRunning) << t;
  }
  EXPECT_EQ(active().stable_samples, 4U);
  ASSERT_TRUE(period(t0, 1.5));
  EXPECT_EQ(state(), kCompleted);
}

TEST_F(TrajectoryArrival, MitNeedsOnlyPositionsWithinItsTolerance) {
  const TimePoint t0 = start_move(TESSIMOR_CONTROL_MODE_MIT, 1.2);
  place_motors(shifted(target, 0.04F));
  ASSERT_TRUE(period(t0, 1.0));
  ASSERT_TRUE(period(t0, 1.19));
  EXPECT_EQ(state(), kRunning);
  ASSERT_TRUE(period(t0, 1.21));
  EXPECT_EQ(state(), kCompleted);
}

TEST_F(TrajectoryArrival, SettleTolerancesAndDriftInTheWindow) {
  const TimePoint t0 = start_move(TESSIMOR_CONTROL_MODE_PV, 1.0);
  // Joint 4 settles within 0.012 rad, the others within 0.005 rad.
  std::vector<float> near = target;
  near[2] += 0.01F;
  near[3] += 0.01F;
  place_motors(near);
  ASSERT_TRUE(period(t0, 1.0));
  EXPECT_EQ(active().arrived_joint_mask, 0x7FU & ~(1U << 2));
  EXPECT_FALSE(active().stationary_hold);

  place_motors(target);
  ASSERT_TRUE(period(t0, 1.1));
  ASSERT_EQ(active().stable_samples, 1U);
  // Drift of 0.015 rad inside the window: once the window is held it starts again.
  backend->set_position(motor(0), target[0] + 0.015F);
  ASSERT_TRUE(period(t0, 1.2));
  ASSERT_TRUE(period(t0, 1.31));
  EXPECT_EQ(state(), kRunning);
  EXPECT_EQ(active().stable_samples, 1U);
  // Feedback that did not move on leaves the window as it is.
  ASSERT_TRUE(period(t0, 1.32));
  EXPECT_EQ(active().stable_samples, 1U);
}

// A window restarted while a joint had no feedback starts that joint's range with its next
// measurement, so that its drift inside the window still counts.
TEST_F(TrajectoryArrival, DriftAfterAFeedbackGapStillRestartsTheWindow) {
  const TimePoint t0 = start_move(TESSIMOR_CONTROL_MODE_PV, 1.0);
  place_motors(target);
  ASSERT_TRUE(period(t0, 1.0));
  backend->set_position(motor(0), target[0] + 0.015F);
  ASSERT_TRUE(period(t0, 1.1));
  backend->set_feedback_age(motor(1), 200'000'000);
  ASSERT_TRUE(period(t0, 1.25));  // held with 15 mrad of drift: the window restarts
  ASSERT_EQ(active().stable_samples, 1U);
  backend->set_feedback_age(motor(1), 1'000'000);
  backend->set_position(motor(1), target[1] + 0.018F);
  ASSERT_TRUE(period(t0, 1.3));
  backend->set_position(motor(1), target[1]);
  ASSERT_TRUE(period(t0, 1.35));
  ASSERT_TRUE(period(t0, 1.46));
  EXPECT_EQ(state(), kRunning);
  EXPECT_EQ(active().stable_samples, 1U);
}

TEST_F(TrajectoryArrival, AMotionThatNeverArrivesFaultsAfterItsMargin) {
  struct Case {
    double estimate_s;
    double margin_s;
    const char* expected_prefix;
  };
  for (const Case& c :
       {Case{2.0, 4.0, "trajectory arrival timed out 4 s after estimated time 2 s"},
        Case{30.0, 7.5, "trajectory arrival timed out 7.5 s after estimated time 30 s"},
        Case{60.0, 10.0, "trajectory arrival timed out 10 s after estimated time 60 s"}}) {
    SCOPED_TRACE(c.estimate_s);
    start_over();
    const TimePoint t0 = start_move(TESSIMOR_CONTROL_MODE_PV, c.estimate_s);
    // Joint 1 is the furthest from its target.
    std::vector<float> lagging = from;
    lagging[0] -= 0.05F;
    place_motors(lagging);
    ASSERT_TRUE(period(t0, c.estimate_s + c.margin_s - 0.001));
    EXPECT_EQ(state(), kRunning);
    const std::uint32_t runtime_state = runtime->state();
    ASSERT_TRUE(period(t0, c.estimate_s + c.margin_s));
    EXPECT_EQ(state(), kFaulted);
    const std::string message = runtime->motion_status(id).message;
    EXPECT_EQ(message.rfind(c.expected_prefix, 0), 0U) << message;
    EXPECT_EQ(runtime->state(), runtime_state);
  }
  const OperationResult last = runtime->last_operation_result();
  EXPECT_EQ(last.code, 4);
  EXPECT_EQ(last.operation, static_cast<std::uint32_t>(TESSIMOR_OPERATION_MOVE_POSE));
  EXPECT_EQ(last.details, std::vector<std::string>{"l-joint1"});
  EXPECT_EQ(
      last.message,
      "trajectory arrival timed out 10 s after estimated time 60 s; stationary_hold=false; "
      "settling_hold=false; stable_samples=0; all_feedback_new=false; "
      "any_feedback_new=false; l-joint1 target=0.1 actual=-0.05 position_error=0.15 velocity=0 "
      "tolerances=[position<=0.02, velocity<=0.05]");
}

TEST_F(TrajectoryArrival, TheTimeoutNamesAJointWithoutFeedback) {
  const TimePoint t0 = start_move(TESSIMOR_CONTROL_MODE_PV, 1.0);
  place_motors(target);
  backend->set_feedback_age(motor(1), 200'000'000);
  ASSERT_TRUE(period(t0, 5.0));
  EXPECT_EQ(state(), kFaulted);
  EXPECT_EQ(runtime->last_operation_result().message,
            "trajectory arrival timed out 4 s after estimated time 1 s; stationary_hold=false; "
            "settling_hold=false; stable_samples=0; all_feedback_new=false; any_feedback_new=true; "
            "fresh enabled feedback unavailable for l-joint2");
  EXPECT_EQ(runtime->last_operation_result().details, std::vector<std::string>{"l-joint2"});
}

TEST_F(TrajectoryArrival, AnUnsteadyCompletedHoldIsReopened) {
  const TimePoint t0 = start_move(TESSIMOR_CONTROL_MODE_PV, 1.0);
  place_motors(target);
  ASSERT_TRUE(period(t0, 1.0));
  ASSERT_TRUE(period(t0, 1.21));
  ASSERT_EQ(state(), kCompleted);

  // An excursion beyond 0.012 rad makes the hold unsteady; still unsteady 50 ms later, the motion
  // runs again.
  backend->set_position(motor(0), target[0] + 0.03F);
  ASSERT_TRUE(period(t0, 1.3));
  backend->set_position(motor(0), target[0]);
  ASSERT_TRUE(period(t0, 1.33));
  EXPECT_EQ(state(), kCompleted);
  backend->set_position(motor(0), target[0]);
  ASSERT_TRUE(period(t0, 1.4));
  EXPECT_EQ(state(), kRunning);
  const std::string expected =
      "completed trajectory hold became unstable; waiting for physical restabilization; l-joint1 "
      "position_range=0.03 stable_range_limit=0.012";
  EXPECT_EQ(std::string(runtime->motion_status(id).message), expected);
  EXPECT_EQ(runtime->last_operation_result().code, 4);
  EXPECT_EQ(runtime->last_operation_result().details, std::vector<std::string>{"l-joint1"});
  // Reopened long after its start, the motion has no time left to arrive again.
  ASSERT_TRUE(period(t0, 5.0));
  EXPECT_EQ(state(), kFaulted);
}

TEST_F(TrajectoryArrival, AMotionWithoutPoweredJointsEndsAtOnce) {
  const TimePoint t0 = start_move(TESSIMOR_CONTROL_MODE_PV, 1.0);
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) {
    for (std::size_t j = 0; j < 7; ++j) peer.powered_off().push_back(motor(j));
  });
  ASSERT_TRUE(period(t0, 1.0));
  EXPECT_EQ(state(), kCompleted);
}

TEST_F(TrajectoryArrival, AnApproachEstimatedJustBeforeItsEndStillArrives) {
  const TimePoint t0 = start_approach(1.0 - 0.5e-6);
  place_motors(shifted(from, 0.05F));
  ASSERT_TRUE(period(t0, 1.5));
  ASSERT_TRUE(period(t0, 1.8));
  EXPECT_TRUE(active().approach_complete);
}

TEST_F(TrajectoryArrival, AnApproachThatDoesNotArriveTimesOutFromItsEnd) {
  const TimePoint t0 = start_approach(0.0);
  ASSERT_TRUE(period(t0, 5.0));
  EXPECT_EQ(state(), kFaulted);
  EXPECT_EQ(std::string(runtime->motion_status(id).message)
                .rfind("trajectory approach arrival timed out 4 s after estimated time 1 s;", 0),
            0U);
}

TEST_F(TrajectoryArrival, QueuedCartesianMovesHandOverAtTheirEstimate) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  from = current_positions();
  const std::vector<float> middle = shifted(from, 0.05F);
  auto move = [&](const std::vector<float>& a, const std::vector<float>& b) {
    return request(TESSIMOR_CONTROL_MODE_PV, 1, {waypoint(0.0, a), waypoint(1.0, b)},
                   TESSIMOR_OPERATION_MOVE_LINEAR);
  };
  const std::uint64_t first = start(move(from, middle));
  const std::uint64_t second = start(move(middle, shifted(from, 0.1F)), true);
  NativeTrajectoryRequest with_approach =
      request(TESSIMOR_CONTROL_MODE_PV, 1,
              {waypoint(0.0, shifted(from, 0.1F)), waypoint(0.5, shifted(from, 0.1F)),
               waypoint(1.0, shifted(from, 0.2F))},
              TESSIMOR_OPERATION_MOVE_LINEAR);
  with_approach.approach_segment_count = 1;
  const std::uint64_t third = start(std::move(with_approach), true);
  const TimePoint t0 = freeze();
  SafetyRuntimeTestPeer peer(*runtime);
  auto track = [&](float error) {
    peer.locked([&](SafetyRuntime&) {
      peer.active_motion().tracking_error_valid = true;
      peer.active_motion().tracking_position_error = error;
    });
  };

  track(0.041F);
  ASSERT_TRUE(period(t0, 1.0));
  EXPECT_EQ(motion_state(first), kRunning);  // tracking too far off: judged by feedback instead
  track(0.04F);
  ASSERT_TRUE(period(t0, 1.01));
  EXPECT_EQ(motion_state(first), kCompleted);
  EXPECT_EQ(motion_state(second), kRunning);
  EXPECT_DOUBLE_EQ(runtime->motion_status(first).elapsed_s, 1.0);
  EXPECT_EQ(peer.next_control_deadline(), t0 + std::chrono::milliseconds(1010));

  // A move with an approach is never taken over early; the arm must arrive.
  const TimePoint t1 = t0 + std::chrono::milliseconds(1010);
  track(0.0F);
  ASSERT_TRUE(period(t1, 1.0));
  EXPECT_EQ(motion_state(second), kRunning);
  EXPECT_EQ(motion_state(third), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_QUEUED));
}

TEST_F(TrajectoryArrival, TheWorkerRunsQueuedMotionsOneAfterTheOther) {
  for (std::uint32_t mode : {TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT}) {
    SCOPED_TRACE(mode);
    const std::uint32_t kind = restart_enabled(mode);
    const std::vector<float> end = shifted(from, -0.06F);
    const std::uint64_t first =
        start(request(mode, kind, {waypoint(0.0, from), waypoint(0.3, shifted(from, 0.04F))}));
    const std::uint64_t second =
        start(request(mode, kind, {waypoint(0.0, shifted(from, 0.04F)), waypoint(0.3, end)}), true);
    ASSERT_TRUE(wait_for_motion_state(second, kCompleted));
    EXPECT_EQ(motion_state(first), kCompleted);
    EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_RUNNING);
    const std::vector<float> reached = current_positions();
    for (std::size_t j = 0; j < reached.size(); ++j) EXPECT_NEAR(reached[j], end[j], 0.005F);
  }
}

TEST_F(TrajectoryArrival, ARawSetAfterACompletedMotionKeepsTheArm) {
  for (std::uint32_t mode : {TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT}) {
    SCOPED_TRACE(mode);
    const std::uint32_t kind = restart_enabled(mode);
    id = start(request(mode, kind, {waypoint(0.0, from), waypoint(0.2, shifted(from, 0.04F))}));
    ASSERT_TRUE(wait_for_motion_state(id, kCompleted));

    // A persistent raw set 0.2 rad further on.
    target = shifted(from, 0.24F);
    std::vector<TessimorPosVelCommand> pv = pv_hold();
    std::vector<TessimorMitCommand> mit = mit_hold(20.0F, 1.0F);
    for (std::size_t j = 0; j < target.size(); ++j) {
      pv[j].position = target[j];
      mit[j].position = target[j];
    }
    if (mode == TESSIMOR_CONTROL_MODE_PV) {
      runtime->submit_pos_vel_ex(pv.data(), 7, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
    } else {
      runtime->submit_mit_ex(mit.data(), 7, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
    }
    EXPECT_EQ(state(), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_CANCELLED));
    EXPECT_STREQ(runtime->motion_status(id).message,
                 mode == TESSIMOR_CONTROL_MODE_PV
                     ? "completed trajectory replaced by raw PV command"
                     : "completed trajectory replaced by raw MIT command");

    const auto at_target = [&] {
      const std::vector<float> now = current_positions();
      for (std::size_t j = 0; j < now.size(); ++j) {
        if (std::fabs(now[j] - target[j]) > 0.005F) return false;
      }
      return true;
    };
    ASSERT_TRUE(wait_until(at_target));
    // Well past the 50 ms in which an unstable completed hold would reopen its motion.
    backend->clear_batches();
    ASSERT_TRUE(backend->wait_for_batches(100, std::chrono::seconds(5)));
    EXPECT_TRUE(at_target());
    EXPECT_EQ(state(), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_CANCELLED));
  }
}

}  // namespace
}  // namespace tessimor::test
