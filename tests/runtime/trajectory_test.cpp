// Command transactions, planning tokens, motion status, termination, cancellation and the archive,
// and the trajectory records.
#include <cmath>
#include <functional>

#include "runtime/runtime_trajectory_segments.h"
#include "runtime/trajectory_fixture.h"

namespace tessimor::test {
namespace {

using Trajectory = TrajectoryFixture;

// Builds a bare motion record for tests that inject it through the peer. It has a 2.0 s estimate
// with 0.5 s elapsed, so any status derived from it reports progress 0.25. It has three waypoints
// and no segments or joints.
TrajectoryControl motion(std::uint64_t id, std::uint32_t state, std::uint32_t operation = 14) {
  TrajectoryControl control;
  control.id = id;
  control.state = state;
  control.operation = operation;
  control.estimated_completion_s = 2.0;
  control.elapsed_s = 0.5;
  control.waypoint_count = 3;
  return control;
}

// Planning must be started under the lock returned by begin_command_transaction. A lock on any
// other mutex is rejected with the same logic_error, and so is the right transaction once it has
// been released.
TEST_F(Trajectory, PlanningNeedsTheRuntimesOwnTransaction) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  // The foreign mutex is really locked, so the rejection depends on which mutex is held and not
  // only on whether some lock is owned.
  std::mutex other;
  std::unique_lock<std::mutex> foreign(other);
  EXPECT_EQ(
      thrown_message<std::logic_error>([&] { runtime->begin_command_planning(foreign, false); }),
      "command planning requires the Runtime command transaction");
  auto transaction = runtime->begin_command_transaction();
  // After unlocking, the transaction is still tied to the runtime's mutex but no longer holds it,
  // which is the second refused case.
  transaction.unlock();
  EXPECT_EQ(thrown_message<std::logic_error>(
                [&] { runtime->begin_command_planning(transaction, false); }),
            "command planning requires the Runtime command transaction");
}

// Planning tokens are issued from 1 and increase by one per start. While one is active, a second
// start is refused even with the second argument true.
TEST_F(Trajectory, TokensCountUpAndOnlyTheActiveOneCanBeReturned) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  std::uint64_t first = 0;
  {
    auto transaction = runtime->begin_command_transaction();
    first = runtime->begin_command_planning(transaction, false);
    EXPECT_EQ(first, 1U);
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { runtime->begin_command_planning(transaction, true); }),
              "motion commands are owned by an active native planning transaction");
  }
  // The cancel happens after the transaction's scope has closed, so a token outlives the lock it
  // was issued under.
  runtime->cancel_command_planning(first);
  std::uint64_t second = 0;
  {
    auto transaction = runtime->begin_command_transaction();
    second = runtime->begin_command_planning(transaction, false);
  }
  EXPECT_EQ(second, 2U);
  // Token 1 is no longer the active one, and 0 is the no-planning value, so both cancels are
  // ignored. Only the active token clears the active planning, as the checks of 2 and then 0 show.
  runtime->cancel_command_planning(first);
  runtime->cancel_command_planning(0);
  EXPECT_EQ(peer.active_planning_token(), 2U);
  runtime->cancel_command_planning(second);
  EXPECT_EQ(peer.active_planning_token(), 0U);
}

TEST_F(Trajectory, PlanningIsRefusedOutsideTheCommandingStatesAndDuringAMotion) {
  create();
  configure_joints();
  // Connected but not enabled, the runtime is not in a commanding state, so planning is refused.
  runtime->connect();
  {
    auto transaction = runtime->begin_command_transaction();
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { runtime->begin_command_planning(transaction, false); }),
              "Tessimor runtime is not accepting motion commands");
  }
  runtime->enable(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  // Not while a motion runs, unless the new one may queue behind it.
  peer.locked([&](SafetyRuntime& r) {
    peer.active_motion() = motion(7, TESSIMOR_MOTION_STATE_RUNNING);
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { r.require_state_for_command(false, false, 0); }),
        "arm commands are owned by an active native trajectory");
    EXPECT_NO_THROW(r.require_state_for_command(false, true, 0));
    // Ending the injected motion before the lock is released means no running motion without a
    // plan is left behind.
    peer.active_motion().state = TESSIMOR_MOTION_STATE_COMPLETED;
  });
}

// A status can come from the active motion, a queued motion or the archive. An id found in none of
// them yields its own id echoed back with state 0 and a fixed message.
TEST_F(Trajectory, MotionStatusIsFoundActiveQueuedArchivedOrNotAtAll) {
  create();
  // Id 0 means "no motion": the state is NONE and the message is empty. With nothing active,
  // motion_arrived reports true.
  EXPECT_EQ(runtime->motion_status(0).state,
            static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_NONE));
  EXPECT_STREQ(runtime->motion_status(0).message, "");
  EXPECT_TRUE(runtime->motion_arrived());
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime& r) {
    // The operations 15 and 1, and the default 14 for the archived motion, are read back below as
    // kinds 3, 0 and 2, so kind is derived from the motion's operation.
    peer.active_motion() = motion(3, TESSIMOR_MOTION_STATE_COMPLETED, 15);
    peer.motion_queue().push_back(motion(4, TESSIMOR_MOTION_STATE_QUEUED, 1));
    r.archive_trajectory_locked(motion(2, TESSIMOR_MOTION_STATE_CANCELLED));
    // The archived motion with id 0 is not kept, which is why the archive ends with a single
    // entry.
    r.archive_trajectory_locked(motion(0, TESSIMOR_MOTION_STATE_CANCELLED));
  });
  const TessimorMotionStatus active = runtime->motion_status(3);
  // The status carries its own size, 568 bytes here.
  EXPECT_EQ(active.struct_size, 568U);
  EXPECT_EQ(active.kind, 3U);
  // Progress is elapsed time over the estimate: 0.5 s / 2.0 s = 0.25.
  EXPECT_FLOAT_EQ(active.progress, 0.25F);
  EXPECT_EQ(active.waypoint_count, 3U);
  EXPECT_EQ(runtime->motion_status(4).kind, 0U);
  EXPECT_EQ(runtime->motion_status(4).state,
            static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_QUEUED));
  EXPECT_EQ(runtime->motion_status(2).kind, 2U);
  const TessimorMotionStatus unknown = runtime->motion_status(99);
  EXPECT_EQ(unknown.motion_id, 99U);
  EXPECT_EQ(unknown.state, 0U);
  EXPECT_STREQ(unknown.message, "motion id is not available");
  EXPECT_EQ(peer.motion_archive().size(), 1U);
  // A completed active motion has arrived only when nothing is queued.
  EXPECT_FALSE(runtime->motion_arrived());
  peer.locked([&](SafetyRuntime&) { peer.motion_queue().clear(); });
  EXPECT_TRUE(runtime->motion_arrived());
}

// A zero estimate yields progress 0 instead of a division by zero. A 600-character message is cut
// to 511 characters in the fixed status text. motion_status_locked is static and reads the record
// directly, so no runtime or lock is involved.
TEST_F(Trajectory, ProgressIsZeroWithoutEstimateAndTheMessageIsCut) {
  TrajectoryControl control = motion(1, TESSIMOR_MOTION_STATE_RUNNING);
  control.estimated_completion_s = 0.0;
  control.message = std::string(600, 'x');
  const TessimorMotionStatus status = SafetyRuntime::motion_status_locked(control);
  EXPECT_FLOAT_EQ(status.progress, 0.0F);
  EXPECT_EQ(std::strlen(status.message), 511U);
}

// Archiving 129 statuses pushes out the oldest one. Id 1 is no longer found, while id 2 is still
// found with state 3, the CANCELLED value it was archived with.
TEST_F(Trajectory, TheArchiveKeepsTheNewest128Statuses) {
  create();
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime& r) {
    for (std::uint64_t id = 1; id <= 129; ++id) {
      r.archive_trajectory_locked(motion(id, TESSIMOR_MOTION_STATE_CANCELLED));
    }
  });
  EXPECT_STREQ(runtime->motion_status(1).message, "motion id is not available");
  EXPECT_EQ(runtime->motion_status(2).motion_id, 2U);
  EXPECT_EQ(runtime->motion_status(2).state, 3U);
}

TEST_F(Trajectory, TerminationFaultsTheActiveMotionCancelsTheQueueAndHoldsTheLastSet) {
  create();
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime& r) {
    peer.active_motion() = motion(5, TESSIMOR_MOTION_STATE_RUNNING, 15);
    peer.motion_queue().push_back(motion(6, TESSIMOR_MOTION_STATE_QUEUED));
    peer.motion_queue().push_back(motion(7, TESSIMOR_MOTION_STATE_QUEUED));
    ArmMailbox& mailbox = peer.active_mailbox();
    // A valid, watchdog-lifetime MIT set gives termination a last command to turn into a hold.
    mailbox.valid = true;
    mailbox.lifetime = TESSIMOR_COMMAND_LIFETIME_WATCHDOG;
    mailbox.mit_commands = {{motor(0), 0.4F, 0.7F, 10.0F, 1.0F, 2.0F}};
    // Termination turns the mailbox into a promoted, persistent hold. Position and kp are kept,
    // velocity and feedforward torque are zeroed, and both queued motions leave the queue.
    r.terminate_trajectory_locked(TESSIMOR_MOTION_STATE_FAULTED, "boom");
    EXPECT_TRUE(mailbox.promote);
    EXPECT_EQ(mailbox.lifetime, static_cast<std::uint32_t>(TESSIMOR_COMMAND_LIFETIME_PERSISTENT));
    EXPECT_FLOAT_EQ(mailbox.mit_commands[0].velocity, 0.0F);
    EXPECT_FLOAT_EQ(mailbox.mit_commands[0].feedforward_torque, 0.0F);
    EXPECT_FLOAT_EQ(mailbox.mit_commands[0].position, 0.4F);
    EXPECT_FLOAT_EQ(mailbox.mit_commands[0].kp, 10.0F);
    EXPECT_TRUE(peer.motion_queue().empty());
  });
  // FAULTED reads back as 4 and CANCELLED as 3. A queued motion's message is the reason prefixed
  // with "queued motion cancelled: ".
  EXPECT_EQ(runtime->motion_status(5).state, 4U);
  EXPECT_STREQ(runtime->motion_status(5).message, "boom");
  EXPECT_STREQ(runtime->motion_status(7).message, "queued motion cancelled: boom");
  EXPECT_EQ(runtime->motion_status(7).state, 3U);
  // The last operation result uses the operation of the motion that was active (15) and code 4 for
  // this fault.
  const OperationResult last = runtime->last_operation_result();
  EXPECT_EQ(last.operation, 15U);
  EXPECT_EQ(last.code, 4);
  EXPECT_EQ(last.message, "boom");
}

TEST_F(Trajectory, FaultingWithoutARunningMotionStillEmptiesTheQueueAndRecordsCodeSeven) {
  create();
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) {
    // The active motion has already ended as CANCELLED with operation 12. fault_trajectory leaves
    // it at state 3 rather than faulting it, but still cancels the queue and records code 7 under
    // the ended motion's operation.
    peer.active_motion() = motion(5, TESSIMOR_MOTION_STATE_CANCELLED, 12);
    peer.motion_queue().push_back(motion(6, TESSIMOR_MOTION_STATE_QUEUED));
  });
  runtime->fault_trajectory("cycle failed");
  EXPECT_EQ(runtime->motion_status(5).state, 3U);
  EXPECT_EQ(runtime->motion_status(6).state, 3U);
  const OperationResult last = runtime->last_operation_result();
  EXPECT_EQ(last.operation, 12U);
  EXPECT_EQ(last.code, 7);
  EXPECT_EQ(last.message, "cycle failed");
}

// Activating a queued record makes it RUNNING from the given time and clears the old message and
// approach flag. It replaces a zero tracking time scale with 1 and seeds the PV reference from the
// first segment.
TEST_F(Trajectory, ActivationResetsTheClockAndSeedsThePvReference) {
  create();
  TrajectoryControl control = motion(9, TESSIMOR_MOTION_STATE_QUEUED);
  control.execution_kind = 1;
  control.approach_segment_count = 1;
  control.message = "old";
  control.tracking_time_scale = 0.0F;
  // This is one segment from 0 to 1 s for two joints. The first coefficient of each joint (0.3 and
  // -0.2) is its start position; the 0.1 slopes are not used as the seed velocity.
  control.segments.push_back({0.0, 1.0, {{0.3, 0.1, 0, 0, 0, 0}, {-0.2, 0.1, 0, 0, 0, 0}}});
  const auto now = std::chrono::steady_clock::now();
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime& r) {
    r.activate_trajectory_locked(control, now);
    const TrajectoryControl& active = peer.active_motion();
    EXPECT_EQ(active.state, static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_RUNNING));
    EXPECT_EQ(active.start_time, now);
    EXPECT_EQ(active.message, "");
    EXPECT_FALSE(active.approach_complete);
    EXPECT_FLOAT_EQ(active.tracking_time_scale, 1.0F);
    // The reference positions and the last-sent positions both start at the segment's start
    // positions. The reference velocities start at zero.
    EXPECT_EQ(active.pv_reference_positions, (std::vector<float>{0.3F, -0.2F}));
    EXPECT_EQ(active.pv_sent_positions, (std::vector<float>{0.3F, -0.2F}));
    EXPECT_EQ(active.pv_reference_velocities, (std::vector<float>{0.0F, 0.0F}));
  });
}

TEST(TrajectoryRecords, CopiesAreIndependentAndMovesLeaveTheSourceEmpty) {
  NativeTrajectoryRequest request;
  request.final_arrival_check = [](std::span<const float>, std::string&) { return true; };
  request.joints.push_back(NativeTrajectoryJoint{});
  // Copying a request leaves the source's callable in place.
  NativeTrajectoryRequest copy = request;
  EXPECT_TRUE(static_cast<bool>(request.final_arrival_check));
  // Moving the request takes the callable, leaving the source's std::function empty.
  NativeTrajectoryRequest moved = std::move(request);
  EXPECT_FALSE(static_cast<bool>(request.final_arrival_check));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(static_cast<bool>(moved.final_arrival_check));

  TrajectoryControl control = motion(4, TESSIMOR_MOTION_STATE_QUEUED);
  control.hold_min_positions = {1.0F};
  // The callable copied into the control survives the copy into the duplicate and still returns
  // true there.
  control.final_arrival_check = copy.final_arrival_check;
  TrajectoryControl duplicate = control;
  // Copying a TrajectoryControl copies its vectors, so changing the duplicate leaves the original
  // at 1.0.
  duplicate.hold_min_positions[0] = 2.0F;
  EXPECT_EQ(duplicate.id, 4U);
  EXPECT_FLOAT_EQ(control.hold_min_positions[0], 1.0F);
  std::string reason;
  EXPECT_TRUE(duplicate.final_arrival_check({}, reason));
}

// A motion whose period cannot be prepared fails the control cycle: the motion is faulted and the
// runtime safe-stops instead of holding a stale set.
TEST_F(Trajectory, ARunningMotionWithABrokenPlanSafeStops) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  run(TESSIMOR_CONTROL_MODE_PV);
  SafetyRuntimeTestPeer peer(*runtime);
  // The injected motion has no segments, which the worker reports as an internally empty plan.
  peer.locked(
      [&](SafetyRuntime&) { peer.active_motion() = motion(3, TESSIMOR_MOTION_STATE_RUNNING); });
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_SAFE_STOP));
  EXPECT_EQ(runtime->safety_reason(),
            "arm control cycle failed: trajectory plan is internally empty");
  EXPECT_EQ(runtime->motion_status(3).state, 4U);
  EXPECT_EQ(runtime->last_operation_result().code, 7);
}

// A completed motion keeps its last set: the cycle resends the end at the final-hold limits and the
// runtime stays RUNNING while the arrival detection watches the hold.
TEST_F(Trajectory, ACompletedMotionKeepsHoldingItsEnd) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  NativeTrajectoryRequest plan = move_by(TESSIMOR_CONTROL_MODE_PV, 1, 0.02F, 0.05);
  // The final waypoint is copied before the request is moved into start.
  const std::vector<float> end = plan.waypoints.back().positions;
  const std::uint64_t id = start(std::move(plan));
  ASSERT_TRUE(wait_for_motion_state(id, TESSIMOR_MOTION_STATE_COMPLETED));
  const std::size_t sent = backend->batch_count();
  // Ten further batches after completion show that the hold keeps being sent after the motion has
  // ended.
  ASSERT_TRUE(backend->wait_for_batches(sent + 10, std::chrono::seconds(5)));
  EXPECT_EQ(runtime->state(), TESSIMOR_RUNTIME_STATE_RUNNING);
  EXPECT_EQ(motion_state(id), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_COMPLETED));
  const FakeMotorBackend::Batch last = backend->batches().back();
  ASSERT_EQ(last.pv.size(), end.size());
  for (std::size_t j = 0; j < end.size(); ++j) {
    EXPECT_NEAR(last.pv[j].position, end[j], 1e-6);
    // Each hold command carries the plan's last waypoint within 1e-6 and a velocity of 0.1 rad/s.
    EXPECT_FLOAT_EQ(last.pv[j].velocity, 0.1F);
  }
}

// One-segment motion over `joints` from `from` to `to`: a line for linear PV plans, else a quintic
// from rest to rest.
TrajectoryControl segment_motion(std::uint64_t id, std::uint32_t state,
                                 std::vector<NativeTrajectoryJoint> joints, float from, float to,
                                 std::uint32_t execution_kind = 1) {
  // Every segment motion uses the pose operation, PV velocity 1 rad/s, acceleration 4 rad/s², a 1
  // s plan and a 1.5 s estimate. The first bridge test computes its expected duration from these
  // limits.
  TrajectoryControl control = motion(id, state, TESSIMOR_OPERATION_MOVE_POSE);
  control.execution_kind = execution_kind;
  control.pv_velocity = 1.0F;
  control.pv_acceleration = 4.0F;
  control.duration_s = 1.0;
  control.estimated_completion_s = 1.5;
  control.waypoint_count = 2;
  // Coefficients are in time normalized to the segment, so a linear segment's value at its end is
  // from + (to - from) = to. There is one coefficient set per joint, all with the same from and
  // to.
  TrajectorySegment segment{0.0, 1.0, {}};
  for (std::size_t j = 0; j < joints.size(); ++j) {
    segment.coefficients.push_back(execution_kind == 1
                                       ? SegmentCoefficients{from, to - from, 0, 0, 0, 0}
                                       : quintic_coefficients(from, 0.0, 0.0, to - from, 0.0, 0.0));
  }
  control.segments = {segment};
  control.joints = std::move(joints);
  return control;
}

TEST_F(Trajectory, CancellingTheRunningMotionEndsTheQueueToo) {
  create();
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) {
    peer.active_motion() =
        segment_motion(1, TESSIMOR_MOTION_STATE_RUNNING, trajectory_joints(), 0, 1);
    peer.motion_queue().push_back(
        segment_motion(2, TESSIMOR_MOTION_STATE_QUEUED, trajectory_joints(), 1, 0));
    // A valid mailbox gives cancellation a last set to turn into a persistent hold.
    peer.active_mailbox().valid = true;
  });
  // Cancelling the running motion also cancels every queued motion, each with the cancel reason
  // after the queued prefix.
  runtime->cancel_motion(1);
  EXPECT_EQ(motion_state(1), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_CANCELLED));
  EXPECT_STREQ(runtime->motion_status(1).message, "motion cancelled");
  EXPECT_STREQ(runtime->motion_status(2).message, "queued motion cancelled: motion cancelled");
  EXPECT_EQ(mailbox().lifetime, static_cast<std::uint32_t>(TESSIMOR_COMMAND_LIFETIME_PERSISTENT));

  // Ended and archived motions are left as they are; unknown ids are refused.
  runtime->cancel_motion(1);
  runtime->cancel_motion(2);
  EXPECT_STREQ(runtime->motion_status(1).message, "motion cancelled");
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { runtime->cancel_motion(3); }),
            "motion id is not available");
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { runtime->cancel_motion(0); }),
            "motion id must be non-zero");
  peer.locked([&](SafetyRuntime&) {
    peer.active_motion() =
        segment_motion(4, TESSIMOR_MOTION_STATE_COMPLETED, trajectory_joints(), 0, 1);
    peer.motion_queue().push_back(
        segment_motion(5, TESSIMOR_MOTION_STATE_QUEUED, trajectory_joints(), 1, 0));
  });
  // A completed active motion is not cancelled by id, and that call leaves the queue alone.
  runtime->cancel_motion(4);
  EXPECT_EQ(motion_state(4), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_COMPLETED));
  EXPECT_EQ(motion_state(5), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_QUEUED));
  // Unlike cancel_motion, cancel_all_motions moves even a completed active motion to CANCELLED and
  // cancels the queue with its own reason.
  runtime->cancel_all_motions();
  EXPECT_EQ(motion_state(4), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_CANCELLED));
  EXPECT_STREQ(runtime->motion_status(5).message, "queued motion cancelled: all motions cancelled");
}

// A motion ended before the worker's first period of it finds no arm command (its start emptied
// the mailbox): the arm is held at the motion's start as a persistent hold, which the worker sends,
// and the next motion plans from there and completes.
TEST_F(Trajectory, AMotionEndedBeforeItsFirstPeriodHoldsTheArmAtItsStart) {
  // Each entry names a way to end the motion, the call that does it, and the motion state it must
  // leave behind.
  struct End {
    const char* name;
    std::function<void(SafetyRuntime&, std::uint64_t)> end;
    std::uint32_t motion_state;
  };
  const std::vector<End> ends = {
      {"cancel one", [](SafetyRuntime& r, std::uint64_t id) { r.cancel_motion(id); },
       TESSIMOR_MOTION_STATE_CANCELLED},
      {"cancel all", [](SafetyRuntime& r, std::uint64_t) { r.cancel_all_motions(); },
       TESSIMOR_MOTION_STATE_CANCELLED},
      {"fault", [](SafetyRuntime& r, std::uint64_t) { r.fault_trajectory("cycle failed"); },
       TESSIMOR_MOTION_STATE_FAULTED},
  };
  // Each of the three endings runs in PV and in MIT mode, giving six cases, each on a fresh
  // runtime.
  for (const std::uint32_t mode : {TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT}) {
    for (const End& end : ends) {
      SCOPED_TRACE(std::string(end.name) + (mode == TESSIMOR_CONTROL_MODE_PV ? " PV" : " MIT"));
      start_over();
      create_enabled(mode);
      // PV plans use the linear execution kind 1; MIT plans use the quintic kind 0.
      const std::uint32_t kind = mode == TESSIMOR_CONTROL_MODE_PV ? 1 : 0;
      std::vector<NativeTrajectoryJoint> joints = trajectory_joints();
      // Reversing joint 1 makes its joint-space and motor positions differ in sign. The checks
      // below then show that the hold is converted back to motor positions.
      joints[1].direction = -1.0F;
      const std::vector<float> motor_start = current_positions();
      std::vector<float> start = motor_start;
      // Joint-space start = motor position × direction.
      for (std::size_t j = 0; j < start.size(); ++j) start[j] *= joints[j].direction;
      NativeTrajectoryRequest plan =
          request(mode, kind, {waypoint(0.0, start), waypoint(1.0, shifted(start, 0.3F))});
      plan.joints = joints;

      SafetyRuntimeTestPeer peer(*runtime);
      std::uint64_t id = 0;
      {
        // The worker's periods wait for this transaction, which ends with them frozen.
        auto transaction = runtime->begin_command_transaction();
        id = runtime->start_trajectory(std::move(plan), transaction, false, 0);
        peer.state_locked([&] { peer.hardware_transition() = true; });
      }
      // The ending call runs after the transaction is released, before the worker has sent any
      // period of the motion.
      end.end(*runtime, id);
      EXPECT_EQ(motion_state(id), end.motion_state);
      const ArmMailbox held = mailbox();
      ASSERT_TRUE(held.valid);
      EXPECT_TRUE(held.promote);
      EXPECT_EQ(held.lifetime, static_cast<std::uint32_t>(TESSIMOR_COMMAND_LIFETIME_PERSISTENT));
      const std::size_t n = joints.size();
      // PV holds use the configured hold velocity. MIT holds use zero velocity and torque with
      // each joint's own kp and kd. In both modes the other command list stays empty.
      if (mode == TESSIMOR_CONTROL_MODE_PV) {
        ASSERT_EQ(held.pv_commands.size(), n);
        EXPECT_TRUE(held.mit_commands.empty());
        for (std::size_t j = 0; j < n; ++j) {
          const TessimorPosVelCommand& command = held.pv_commands[j];
          EXPECT_EQ(command.motor, joints[j].motor);
          EXPECT_FLOAT_EQ(command.position, motor_start[j]);
          EXPECT_FLOAT_EQ(command.velocity, config.hold_velocity);
        }
      } else {
        ASSERT_EQ(held.mit_commands.size(), n);
        EXPECT_TRUE(held.pv_commands.empty());
        for (std::size_t j = 0; j < n; ++j) {
          const TessimorMitCommand& command = held.mit_commands[j];
          EXPECT_EQ(command.motor, joints[j].motor);
          EXPECT_FLOAT_EQ(command.position, motor_start[j]);
          EXPECT_FLOAT_EQ(command.velocity, 0.0F);
          EXPECT_FLOAT_EQ(command.kp, joints[j].kp);
          EXPECT_FLOAT_EQ(command.kd, joints[j].kd);
          EXPECT_FLOAT_EQ(command.feedforward_torque, 0.0F);
        }
      }

      const std::size_t sent = backend->batch_count();
      // Clearing the transition releases the worker. The first batch it then sends must carry the
      // held start in motor positions.
      peer.state_locked([&] { peer.hardware_transition() = false; });
      ASSERT_TRUE(backend->wait_for_batches(sent + 1, std::chrono::seconds(5)));
      const FakeMotorBackend::Batch first = backend->batches()[sent];
      // The batch's mit flag tells which of its two command lists is filled.
      ASSERT_EQ(first.mit ? first.mit_commands.size() : first.pv.size(), n);
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_FLOAT_EQ(first.mit ? first.mit_commands[j].position : first.pv[j].position,
                        motor_start[j]);
      }
      // The runtime must return to RUNNING. planned_arm_sample then reports the joint-space start,
      // with the joint-1 reversal undone.
      EXPECT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_RUNNING));

      std::uint64_t next = 0;
      {
        auto transaction = runtime->begin_command_transaction();
        const NativeTrajectorySample from = runtime->planned_arm_sample(joints, transaction);
        ASSERT_EQ(from.positions.size(), n);
        for (std::size_t j = 0; j < n; ++j) EXPECT_FLOAT_EQ(from.positions[j], start[j]);
        // A 0.02 rad move over 0.2 s from that sample must complete, showing the hold is a valid
        // base to plan from.
        NativeTrajectoryRequest move =
            request(mode, kind,
                    {waypoint(0.0, from.positions), waypoint(0.2, shifted(from.positions, 0.02F))});
        move.joints = joints;
        next = runtime->start_trajectory(std::move(move), transaction, false, 0);
      }
      EXPECT_TRUE(wait_for_motion_state(next, TESSIMOR_MOTION_STATE_COMPLETED));
    }
  }
}

// Motion 1 runs from 0 to 0.2 rad; motions 2 (to 0.6 rad) and 3 (to 0.7 rad) wait behind it.
void run_and_queue_two(SafetyRuntimeTestPeer& peer,
                       const std::vector<NativeTrajectoryJoint>& joints) {
  // The three linear segments each start where the previous one ends, so only cancelling motion 2
  // opens a gap, from 0.2 to 0.6 rad.
  peer.locked([&](SafetyRuntime&) {
    peer.active_motion() = segment_motion(1, TESSIMOR_MOTION_STATE_RUNNING, joints, 0, 0.2F);
    peer.motion_queue().push_back(
        segment_motion(2, TESSIMOR_MOTION_STATE_QUEUED, joints, 0.2F, 0.6F));
    peer.motion_queue().push_back(
        segment_motion(3, TESSIMOR_MOTION_STATE_QUEUED, joints, 0.6F, 0.7F));
  });
}

TEST_F(Trajectory, CancellingAQueuedMotionBridgesItsSuccessor) {
  create();
  SafetyRuntimeTestPeer peer(*runtime);
  run_and_queue_two(peer, trajectory_joints());
  // Cancelling a queued motion that has a successor puts a bridge in front of that successor,
  // starting from the predecessor's end. The cancelled motion's message has no suffix.
  runtime->cancel_motion(2);
  const TessimorMotionStatus cancelled = runtime->motion_status(2);
  EXPECT_EQ(cancelled.state, static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_CANCELLED));
  EXPECT_STREQ(cancelled.message, "queued motion cancelled");
  TrajectoryControl successor;
  peer.locked([&](SafetyRuntime&) {
    ASSERT_EQ(peer.motion_queue().size(), 1U);
    successor = peer.motion_queue().front();
  });
  // 0.4 rad at the successor's 1 rad/s and 4 rad/s^2: max(0.4 s, sqrt(8 x 0.4 / 4) s).
  const double bridge_s = std::sqrt(0.8);
  ASSERT_EQ(successor.segments.size(), 2U);
  // Positions are single precision; the bridge is computed from them.
  EXPECT_NEAR(successor.segments[0].duration_s, bridge_s, 1e-6);
  EXPECT_NEAR(successor.segments[0].coefficients[0][0], 0.2, 1e-7);
  EXPECT_NEAR(segment_end(successor.segments[0].coefficients[0]), 0.6, 1e-7);
  const double bridge = successor.segments[0].duration_s;
  // The original segment is shifted by the bridge, and the duration and estimate grow by it. The
  // approach ends where the bridge does. The bridge counts as one approach segment and one extra
  // waypoint (2 + 1 = 3).
  EXPECT_DOUBLE_EQ(successor.segments[1].start_s, bridge);
  EXPECT_DOUBLE_EQ(successor.duration_s, 1.0 + bridge);
  EXPECT_DOUBLE_EQ(successor.estimated_completion_s, 1.5 + bridge);
  EXPECT_DOUBLE_EQ(successor.approach_end_s, bridge);
  EXPECT_EQ(successor.approach_segment_count, 1U);
  EXPECT_EQ(successor.waypoint_count, 3U);

  // The last queued motion has no successor to bridge.
  runtime->cancel_motion(3);
  EXPECT_STREQ(runtime->motion_status(3).message, "queued motion cancelled");
}

// Cancelling the middle of three queued motions bridges the last from the end of the first; the
// last starts moving (0.8 s first segment, 0.3 rad/s, 1 rad/s^2), and the bridge, from rest,
// arrives in exactly that state.
TEST_F(Trajectory, CancellingAQueuedMotionBehindTheFrontBridgesIntoAMovingSuccessor) {
  create();
  SafetyRuntimeTestPeer peer(*runtime);
  // Motion 4 is a quintic (kind 0) from 0.9 to 1.0 rad in a 0.8 s segment.
  TrajectoryControl moving =
      segment_motion(4, TESSIMOR_MOTION_STATE_QUEUED, trajectory_joints(), 0.9F, 1.0F, 0);
  moving.duration_s = 0.8;
  moving.segments[0].duration_s = 0.8;
  for (SegmentCoefficients& c : moving.segments[0].coefficients) {
    // c1 and c2 are the start velocity 0.3 rad/s and acceleration 1 rad/s² in normalized time: 0.3
    // × 0.8 = 0.24 and 1 × 0.8² / 2 = 0.32.
    const double c1 = 0.3 * 0.8;
    const double c2 = 1.0 * 0.8 * 0.8 / 2.0;
    c = quintic_coefficients(0.9, c1, c2, 1.0 - (0.9 + c1 + c2), -(c1 + 2.0 * c2), -2.0 * c2);
  }
  run_and_queue_two(peer, trajectory_joints());
  // The queue is now 2, 3, 4 behind running motion 1.
  peer.locked([&](SafetyRuntime&) { peer.motion_queue().push_back(moving); });
  // Cancelling 3 bridges motion 4 from the end of motion 2 (0.6 rad) to motion 4's start (0.9
  // rad).
  runtime->cancel_motion(3);
  EXPECT_EQ(motion_state(3), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_CANCELLED));
  std::vector<std::uint64_t> ids;
  TrajectoryControl bridged;
  peer.locked([&](SafetyRuntime&) {
    for (const TrajectoryControl& queued : peer.motion_queue()) ids.push_back(queued.id);
    bridged = peer.motion_queue().back();
  });
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 4}));
  ASSERT_EQ(bridged.segments.size(), 2U);
  const double bridge_s = bridged.segments[0].duration_s;
  const SegmentCoefficients& bridge = bridged.segments[0].coefficients[0];
  const SegmentCoefficients& first = bridged.segments[1].coefficients[0];
  EXPECT_NEAR(bridge[0], 0.6, 1e-7);  // the end of motion 2, not of the running motion
  // The bridge starts at rest, with zero slope and curvature at normalized time 0.
  EXPECT_DOUBLE_EQ(segment_slope(bridge, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(segment_curvature(bridge, 0.0), 0.0);
  EXPECT_NEAR(segment_end(bridge), 0.9, 1e-7);
  // Dividing a normalized slope by the bridge duration gives rad/s. The bridge ends at 0.3 rad/s,
  // matching 0.24 / 0.8 at motion 4's start, and its curvature over bridge_s² gives 1 rad/s².
  EXPECT_NEAR(segment_slope(bridge, 1.0) / bridge_s, segment_slope(first, 0.0) / 0.8, 1e-9);
  EXPECT_NEAR(segment_slope(bridge, 1.0) / bridge_s, 0.3, 1e-9);
  EXPECT_NEAR(segment_curvature(bridge, 1.0) / (bridge_s * bridge_s), 1.0, 1e-9);
  EXPECT_DOUBLE_EQ(bridged.duration_s, 0.8 + bridge_s);
}

TEST_F(Trajectory, BridgeDurationsFollowTheJointLimits) {
  create();
  SafetyRuntimeTestPeer peer(*runtime);
  std::vector<NativeTrajectoryJoint> joints = trajectory_joints();
  for (NativeTrajectoryJoint& joint : joints) {
    joint.max_velocity = 1.0F;
    joint.max_acceleration = 2.0F;
    // Case PV 0.5 still gets √2 s, so a PV limit of 0 does not constrain these bridges. That
    // leaves the joints' 1 rad/s and 2 rad/s² as the bounds.
    joint.pv_velocity_limit = 0.0F;
  }
  struct Case {
    std::uint32_t mode;
    float gap;
    double expected_s;
  };
  // The same rule as above, max(gap / 1, sqrt(8 × gap / 2)), applies in both modes. A 0.5 rad gap
  // gives max(0.5, 1.414) = √2 s and a 1.0 rad gap gives max(1, 2) = 2 s. A zero gap still gets a
  // 0.1 s bridge.
  for (const Case& c :
       {Case{TESSIMOR_CONTROL_MODE_PV, 0.5F, std::sqrt(2.0)},
        Case{TESSIMOR_CONTROL_MODE_MIT, 0.5F, std::sqrt(2.0)},
        Case{TESSIMOR_CONTROL_MODE_MIT, 1.0F, 2.0}, Case{TESSIMOR_CONTROL_MODE_PV, 0.0F, 0.1}}) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.gap));
    peer.locked([&](SafetyRuntime&) {
      // Each case sets the mode and rebuilds the active motion and queue, because the previous
      // case left a bridged queue behind.
      peer.control_mode() = c.mode;
      peer.motion_queue().clear();
      // Queued motions 2 and 3 stand still, so the only movement in the bridge is the gap itself.
      peer.active_motion() = segment_motion(1, TESSIMOR_MOTION_STATE_RUNNING, joints, 0, 0.2F, 0);
      peer.motion_queue().push_back(
          segment_motion(2, TESSIMOR_MOTION_STATE_QUEUED, joints, 0.2F, 0.2F, 0));
      peer.motion_queue().push_back(
          segment_motion(3, TESSIMOR_MOTION_STATE_QUEUED, joints, 0.2F + c.gap, 0.2F + c.gap, 0));
    });
    runtime->cancel_motion(2);
    peer.locked([&](SafetyRuntime&) {
      EXPECT_NEAR(peer.motion_queue().front().segments[0].duration_s, c.expected_s, 1e-6);
    });
  }
}

TEST_F(Trajectory, ABridgeBeyondTheLimitsLeavesTheQueueAsItWas) {
  create();
  SafetyRuntimeTestPeer peer(*runtime);
  std::vector<NativeTrajectoryJoint> joints = trajectory_joints();
  // Only joint 0 gets a 0.5 rad/s PV limit. Motion 3 sits 0.5 rad above motion 1's end.
  joints[0].pv_velocity_limit = 0.5F;
  peer.locked([&](SafetyRuntime&) {
    peer.active_motion() = segment_motion(1, TESSIMOR_MOTION_STATE_RUNNING, joints, 0, 0.2F, 0);
    peer.motion_queue().push_back(
        segment_motion(2, TESSIMOR_MOTION_STATE_QUEUED, joints, 0.2F, 0.2F, 0));
    peer.motion_queue().push_back(
        segment_motion(3, TESSIMOR_MOTION_STATE_QUEUED, joints, 0.7F, 0.7F, 0));
  });
  // 0.5 rad at 0.5 rad/s takes 1 s, in which a quintic from rest peaks at 1.875 x 0.5 rad/s.
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { runtime->cancel_motion(2); }),
            "trajectory segment 1: l-joint1 velocity=0.9375 rad/s exceeds PV limit=0.5 rad/s "
            "inside the segment");
  // A rejected bridge changes nothing: motion 2 stays queued, both queued motions remain, and
  // motion 3 keeps its single segment.
  EXPECT_EQ(motion_state(2), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_QUEUED));
  peer.locked([&](SafetyRuntime&) {
    EXPECT_EQ(peer.motion_queue().size(), 2U);
    EXPECT_EQ(peer.motion_queue().back().segments.size(), 1U);
    // A predecessor without a plan cannot be bridged from.
    peer.active_motion().segments.clear();
  });
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->cancel_motion(2); }),
            "queued motion cannot be safely detached from its FIFO neighbors");
}

// This runs on the live worker. Three 0.2 s PV moves are started, the last two queued behind the
// first by passing true.
TEST_F(Trajectory, TheBridgedSuccessorRunsFromWhereThePredecessorEnds) {
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const std::vector<float> from = current_positions();
  const std::vector<float> first_end = shifted(from, 0.05F);
  const std::vector<float> last_end = shifted(from, 0.12F);
  const std::uint64_t first =
      start(request(TESSIMOR_CONTROL_MODE_PV, 1, {waypoint(0.0, from), waypoint(0.2, first_end)}));
  const std::uint64_t skipped =
      start(request(TESSIMOR_CONTROL_MODE_PV, 1,
                    {waypoint(0.0, first_end), waypoint(0.2, shifted(from, 0.08F))}),
            true);
  const std::uint64_t last =
      start(request(TESSIMOR_CONTROL_MODE_PV, 1,
                    {waypoint(0.0, shifted(from, 0.08F)), waypoint(0.2, last_end)}),
            true);
  // Cancelling the middle motion bridges the last one from the first's end at 0.05 rad to its
  // start at 0.08 rad. That added segment is why it reports three waypoints.
  runtime->cancel_motion(skipped);
  ASSERT_TRUE(wait_for_motion_state(last, TESSIMOR_MOTION_STATE_COMPLETED));
  EXPECT_EQ(motion_state(first), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_COMPLETED));
  EXPECT_EQ(motion_state(skipped), static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_CANCELLED));
  EXPECT_EQ(runtime->motion_status(last).waypoint_count, 3U);
  const std::vector<float> reached = current_positions();
  // The final positions must be within 5 mrad of the last motion's target.
  for (std::size_t j = 0; j < reached.size(); ++j) EXPECT_NEAR(reached[j], last_end[j], 0.005F);
}

}  // namespace
}  // namespace tessimor::test
