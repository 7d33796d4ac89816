// Cancellation and the tool offset: codes, texts, recorded operations and the model swap.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "abi/runtime_abi_fixture.h"
#include "abi/runtime_cartesian.h"
#include "model/robot_model.h"
#include "product/vesko_tables.h"
#include "support/wait_until.h"

namespace tessimor::test {
namespace {

// Reads one side's offset. A failed read is reported but not fatal, and the caller then gets a
// zeroed record with only `struct_size` set.
TessimorTcpOffset offset_of(TessimorRuntime* handle, std::uint32_t side) {
  TessimorTcpOffset offset{};
  offset.struct_size = sizeof(offset);
  EXPECT_EQ(tessimor_runtime_get_tcp_offset(handle, side, &offset), 0) << last_error();
  return offset;
}

// The six values are compared for exact equality, so a set followed by a get must return the same
// floats bit for bit.
void expect_offset(TessimorTcpOffset const& offset, std::uint32_t side,
                   std::array<float, 6> const& values) {
  EXPECT_EQ(offset.struct_size, sizeof(offset));
  EXPECT_EQ(offset.side, side);
  std::array<float, 6> const got = {offset.x,    offset.y,     offset.z,
                                    offset.roll, offset.pitch, offset.yaw};
  EXPECT_EQ(got, values);
}

TEST(RuntimeCartesianAbi, ToolOffsetChangesWhileDisconnectedAndMovesThePose) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV, true);
  // Right before any change, side 1 must report the product default for the same flag the handle
  // was built with.
  expect_offset(offset_of(handle.get(), 1), 1, default_vesko_tcp_offset(true));

  std::array<float, 6> const values = {0.01F, -0.02F, -0.1F, 0.1F, 0.0F, -0.2F};
  TessimorTcpOffset const offset = abi::tcp_offset_record(1, values);
  // The handle is still disconnected, so the change is accepted, returns "ok" and is recorded as
  // SET_TCP_OFFSET with code 0.
  EXPECT_EQ(tessimor_runtime_set_tcp_offset(handle.get(), &offset), 0) << last_error();
  EXPECT_EQ(last_error(), "ok");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_SET_TCP_OFFSET);
  EXPECT_EQ(handle.last_operation().code, 0);
  expect_offset(offset_of(handle.get(), 1), 1, values);
  // Changing side 1 must leave side 0 at its default.
  expect_offset(offset_of(handle.get(), 0), 0, default_vesko_tcp_offset(true));

  // Joints 7 through 13 are the second arm. Fresh feedback is requested for them so that side 1's
  // pose can be computed.
  for (std::size_t joint = 7; joint < 14; ++joint) handle.request_feedback(joint);
  TessimorProductPose pose{};
  pose.struct_size = sizeof(pose);
  ASSERT_EQ(tessimor_runtime_get_pose(handle.get(), 1, &pose), 0) << last_error();
  // The reference model uses the new offset and the same feedback positions. A matching x and z
  // shows the stored offset is applied to the reported pose.
  RobotModel const model("vesko_v1_0", 1, values);
  std::array<double, 7> const q = handle.feedback_positions(1);
  TessimorRobotPose expected{};
  expected.struct_size = sizeof(expected);
  model.fk(q.data(), 7, &expected);
  EXPECT_FLOAT_EQ(pose.x, static_cast<float>(expected.position[0]));
  EXPECT_FLOAT_EQ(pose.z, static_cast<float>(expected.position[2]));

  // The reset restores the default, so the next test-free read of side 1 matches the starting
  // value.
  EXPECT_EQ(tessimor_runtime_reset_tcp_offset(handle.get(), 1), 0);
  expect_offset(offset_of(handle.get(), 1), 1, default_vesko_tcp_offset(true));
}

TEST(RuntimeCartesianAbi, ToolOffsetIsFixedWhileTheMotorsMayBePowered) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  TessimorTcpOffset const offset = {sizeof(TessimorTcpOffset), 0, 0.0F, 0.0F, -0.1F, 0, 0, 0};
  // Once enabled, the change is refused with 2. The refusal is still recorded as SET_TCP_OFFSET,
  // and the offset keeps its default.
  EXPECT_EQ(tessimor_runtime_set_tcp_offset(handle.get(), &offset), 2);
  EXPECT_EQ(last_error(), "TCP offset can only be changed while disconnected or READY");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_SET_TCP_OFFSET);
  EXPECT_EQ(handle.last_operation().code, 2);
  expect_offset(offset_of(handle.get(), 0), 0, default_vesko_tcp_offset(false));

  // READY after a confirmed disable allows it again.
  ASSERT_EQ(tessimor_runtime_disable(handle.get()), 0);
  // After a disable that succeeds, the same record is accepted and read back exactly.
  EXPECT_EQ(tessimor_runtime_set_tcp_offset(handle.get(), &offset), 0) << last_error();
  expect_offset(offset_of(handle.get(), 0), 0, {0, 0, -0.1F, 0, 0, 0});
}

TEST(RuntimeCartesianAbi, ResetOfAnUnknownSideIsRefusedBySet) {
  SimulatedRuntimeHandle handle;
  // Side 5 is refused with 1, and the refusal is recorded as SET_TCP_OFFSET, not as a reset.
  EXPECT_EQ(tessimor_runtime_reset_tcp_offset(handle.get(), 5), 1);
  EXPECT_EQ(last_error(), "TCP offset side must be LEFT(0) or RIGHT(1)");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_SET_TCP_OFFSET);
  EXPECT_EQ(handle.last_operation().code, 1);
}

TEST(RuntimeCartesianAbi, CancellationsRecordTheirOperations) {
  SimulatedRuntimeHandle handle;
  EXPECT_EQ(tessimor_runtime_cancel_motion(handle.get(), 0), 1);
  EXPECT_EQ(last_error(), "motion id must be non-zero");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_CANCEL_MOTION);
  EXPECT_EQ(handle.last_operation().code, 1);

  // Stop succeeds with nothing moving and is recorded as STOP_MOTION. The null-handle call that
  // follows returns 2.
  EXPECT_EQ(tessimor_runtime_stop_motion(handle.get()), 0);
  EXPECT_EQ(last_error(), "ok");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_STOP_MOTION);
  EXPECT_EQ(handle.last_operation().code, 0);

  EXPECT_EQ(tessimor_runtime_cancel_all_motions(nullptr), 2);
  EXPECT_EQ(last_error(), "runtime is null");
}

TEST(RuntimeCartesianAbi, LineOfFiveCentimetresCompletesAtItsPose) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  move_home(handle);
  std::array<float, 6> target = pose_of(handle.get(), 0);
  // The target is 5 cm along y from the current left pose. Only position is checked, to within 2
  // mm.
  target[1] -= 0.05F;
  std::uint64_t id = 0;
  ASSERT_EQ(tessimor_runtime_move_linear_trajectory(handle.get(), 0, nullptr, target.data(), &id),
            0)
      << last_error();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_MOVE_LINEAR);
  EXPECT_EQ(handle.last_operation().code, 0);
  EXPECT_TRUE(motion_completes(handle.get(), id));
  std::array<float, 6> const reached = pose_of(handle.get(), 0);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(reached[k], target[k], 2e-3F) << k;
}

TEST(RuntimeCartesianAbi, QueuedMoveIsCancelledBeforeItStarts) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  move_home(handle);
  std::array<float, 6> const start = pose_of(handle.get(), 1);
  std::array<float, 6> away = start;
  away[2] += 0.05F;
  std::uint64_t first = 0, second = 0;
  ASSERT_EQ(tessimor_runtime_move_linear_trajectory(handle.get(), 1, nullptr, away.data(), &first),
            0)
      << last_error();
  // The second move is queued behind the first. Cancelling it while it is queued must leave the
  // first move running to completion.
  ASSERT_EQ(
      tessimor_runtime_move_linear_trajectory(handle.get(), 1, nullptr, start.data(), &second), 0)
      << last_error();
  EXPECT_EQ(motion_state(handle.get(), second), TESSIMOR_MOTION_STATE_QUEUED);
  EXPECT_EQ(tessimor_runtime_cancel_motion(handle.get(), second), 0) << last_error();
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_CANCEL_MOTION);
  EXPECT_EQ(motion_state(handle.get(), second), TESSIMOR_MOTION_STATE_CANCELLED);
  EXPECT_TRUE(motion_completes(handle.get(), first));
}

// A move ended right after it started, by cancelling it, all motions or stopping, leaves the arm
// held where the move began: the arm is still commanded well past the feedback age limit (the
// motors answer only commands), and the next move plans from there and completes.
TEST(RuntimeCartesianAbi, MovesEndedRightAfterTheyStartLeaveTheArmHeld) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  move_home(handle);
  std::array<float, 6> const start = pose_of(handle.get(), 0);
  std::array<float, 6> away = start;
  away[1] -= 0.05F;
  struct End {
    char const* name;
    int (*end)(TessimorRuntime*, std::uint64_t);
  };
  std::array<End, 3> const ends = {
      End{"cancel", [](TessimorRuntime* h,
                       std::uint64_t id) { return tessimor_runtime_cancel_motion(h, id); }},
      End{"cancel all",
          [](TessimorRuntime* h, std::uint64_t) { return tessimor_runtime_cancel_all_motions(h); }},
      End{"stop",
          [](TessimorRuntime* h, std::uint64_t) { return tessimor_runtime_stop_motion(h); }},
  };
  // Looks at the command history for 1 on bus 0. It reports whether any PosVel command was sent at
  // or after `time`.
  auto const commanded_since = [&](std::chrono::steady_clock::time_point time) {
    std::vector<HostCommand> const history = handle.bus(0).command_history(1);
    return std::any_of(history.begin(), history.end(), [&](HostCommand const& command) {
      return command.kind == HostFrameKind::kPosVel && command.time >= time;
    });
  };
  // Three rounds of all three ways to end a move give nine moves, each ended right after it was
  // accepted.
  for (int round = 0; round < 3; ++round) {
    for (End const& end : ends) {
      SCOPED_TRACE(std::string(end.name) + " in round " + std::to_string(round));
      std::uint64_t id = 0;
      ASSERT_EQ(tessimor_runtime_move_linear_trajectory(handle.get(), 0, nullptr, away.data(), &id),
                0)
          << last_error();
      ASSERT_EQ(end.end(handle.get(), id), 0) << last_error();
      auto const ended = std::chrono::steady_clock::now();
      EXPECT_EQ(motion_state(handle.get(), id), TESSIMOR_MOTION_STATE_CANCELLED);
      // A PosVel sent at least 300 ms after the move ended shows the arm is still being commanded.
      // The wait allows up to 10 s.
      EXPECT_TRUE(
          wait_until([&] { return commanded_since(ended + std::chrono::milliseconds(300)); },
                     std::chrono::seconds(10)));
      // Either state is accepted. A fault or disabled state fails the check and prints the state's
      // name and the safety reason.
      std::uint32_t const state = handle.runtime().state();
      EXPECT_TRUE(state == TESSIMOR_RUNTIME_STATE_RUNNING ||
                  state == TESSIMOR_RUNTIME_STATE_ENABLED)
          << SafetyRuntime::state_name(state) << ": " << handle.runtime().safety_reason();
      std::array<float, 6> const held = pose_of(handle.get(), 0);
      for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(held[k], start[k], 2e-3F) << k;
    }
  }
  // After the nine ended moves, a new move to the same target must plan from the held pose and
  // arrive within 2 mm.
  std::uint64_t id = 0;
  ASSERT_EQ(tessimor_runtime_move_linear_trajectory(handle.get(), 0, nullptr, away.data(), &id), 0)
      << last_error();
  EXPECT_TRUE(motion_completes(handle.get(), id));
  std::array<float, 6> const reached = pose_of(handle.get(), 0);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(reached[k], away[k], 2e-3F) << k;
}

// The path and the arc complete in their queued forms; the immediate forms start at once and the
// product state reports them arrived.
TEST(RuntimeCartesianAbi, PathsAndArcsComplete) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  move_home(handle);
  // Three poses of six floats each, all starting at the current right pose. The second is 3 cm up
  // in z, and the third is also 3 cm along y.
  std::array<float, 18> path{};
  std::array<float, 6> const right = pose_of(handle.get(), 1);
  for (std::size_t k = 0; k < 3; ++k) {
    std::copy(right.begin(), right.end(), path.begin() + 6 * k);
  }
  path[6 + 2] += 0.03F;
  path[12 + 2] += 0.03F;
  path[12 + 1] += 0.03F;
  std::uint64_t id = 0;
  ASSERT_EQ(tessimor_runtime_move_linear_path_trajectory(handle.get(), 1, path.data(), 3, &id), 0)
      << last_error();
  EXPECT_TRUE(motion_completes(handle.get(), id));

  // The arc on the left arm passes through a via point 2 cm along y and 2 cm along z, and ends 4
  // cm along y.
  std::array<float, 6> const start = pose_of(handle.get(), 0);
  std::array<float, 6> via = start, target = start;
  via[1] += 0.02F;
  via[2] += 0.02F;
  target[1] += 0.04F;
  ASSERT_EQ(tessimor_runtime_move_circular_trajectory(handle.get(), 0, start.data(), via.data(),
                                                      target.data(), &id),
            0)
      << last_error();
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_MOVE_CIRCULAR);
  EXPECT_TRUE(motion_completes(handle.get(), id));

  // The immediate forms return no motion id. Completion is therefore polled through the product
  // state's `motion_arrived` flag.
  auto const arrived = [&] {
    TessimorProductState state{};
    state.struct_size = sizeof(state);
    return tessimor_runtime_get_state(handle.get(), &state) == 0 && state.motion_arrived == 1;
  };
  ASSERT_EQ(
      tessimor_runtime_move_circular(handle.get(), 0, target.data(), via.data(), start.data()), 0)
      << last_error();
  EXPECT_TRUE(wait_until(arrived, std::chrono::seconds(30)));
  // Back along the path's last leg, starting where the arm is.
  std::array<float, 12> back{};
  // The right arm ended at the third path pose. `back` runs from there to the second pose, so the
  // path starts where the arm already is.
  std::copy(path.begin() + 12, path.end(), back.begin());
  std::copy(path.begin() + 6, path.begin() + 12, back.begin() + 6);
  ASSERT_EQ(tessimor_runtime_move_linear_path(handle.get(), 1, back.data(), 2), 0) << last_error();
  EXPECT_TRUE(wait_until(arrived, std::chrono::seconds(30)));
  ASSERT_EQ(tessimor_runtime_move_linear(handle.get(), 1, nullptr, right.data()), 0)
      << last_error();
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_MOVE_LINEAR);
  EXPECT_TRUE(wait_until(arrived, std::chrono::seconds(30)));
}

TEST(RuntimeCartesianAbi, MovesRecordTheirOwnOperationOnFailure) {
  SimulatedRuntimeHandle handle;
  std::array<float, 6> const target = {0.3F, 0.2F, 0.1F, 0, 0, 0};
  // The handle is never enabled, so the move is refused with 2. It is still recorded under its own
  // MOVE_POSE operation.
  EXPECT_EQ(tessimor_runtime_move_pose(handle.get(), 0, target.data()), 2);
  EXPECT_EQ(last_error(), "Tessimor runtime is not accepting motion commands");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_MOVE_POSE);
  EXPECT_EQ(handle.last_operation().code, 2);
  // A null id output is refused with 1 before the move is considered, and is recorded as
  // MOVE_LINEAR.
  EXPECT_EQ(
      tessimor_runtime_move_linear_trajectory(handle.get(), 0, nullptr, target.data(), nullptr), 1);
  EXPECT_EQ(last_error(), "motion_id output is null");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_MOVE_LINEAR);
  EXPECT_EQ(handle.last_operation().code, 1);
}

TEST(RuntimeCartesianAbi, ReferenceMayMoveByLessThanATenthOfAMilliradian) {
  NativeTrajectorySample first;
  first.positions.assign(14, 0.5F);
  NativeTrajectorySample second = first;
  // A change of 5e-5 on one joint still counts as the same reference, while 2e-4 does not. A
  // different motion id makes the reference different even when the positions match.
  second.positions[4] += 5e-5F;
  EXPECT_TRUE(abi::same_reference(first, second));
  second.positions[4] = 0.5F + 2e-4F;
  EXPECT_FALSE(abi::same_reference(first, second));
  second = first;
  second.motion_id = 3;
  EXPECT_FALSE(abi::same_reference(first, second));
}

// Without a planned arm reference (nothing enabled yet) the solve starts from fresh feedback.
TEST(RuntimeCartesianAbi, SolveIkStartsFromFreshFeedbackWithoutAPlan) {
  SimulatedRuntimeHandle handle;
  for (std::size_t i = 0; i < 14; ++i) {
    // Index i maps to bus i/7 and position i%7+1, with the home angle scaled by that joint's
    // direction. For example, i = 10 uses bus 1 and position 4.
    handle.bus(i / 7).set_position(i % 7 + 1, kHome[i] * handle.resources().joints[i].direction);
    handle.request_feedback(i);
  }
  std::array<float, 6> const left = pose_of(handle.get(), 0);
  std::array<float, 6> const right = pose_of(handle.get(), 1);
  std::array<float, 14> solved{};
  // A count of 7 is refused before any search is attempted.
  EXPECT_EQ(tessimor_runtime_solve_ik(handle.get(), left.data(), right.data(), solved.data(), 7),
            1);
  EXPECT_EQ(last_error(), "solve_ik joint output count must be 14");
  // The search has 8 ms from the call; a loaded sanitizer run can spend them before the first
  // evaluation, so only that outcome is tried again, each time with feedback fresh again.
  int code = -1;
  // Each attempt requests fresh feedback again. Only the time-budget error causes a retry, so any
  // other failure ends the wait and is caught by the assertion that follows.
  wait_until(
      [&] {
        for (std::size_t i = 0; i < 14; ++i) handle.request_feedback(i);
        code =
            tessimor_runtime_solve_ik(handle.get(), left.data(), right.data(), solved.data(), 14);
        return code != 2 || last_error() != "IK time budget exceeded without a converged solution";
      },
      std::chrono::seconds(10));
  ASSERT_EQ(code, 0) << last_error();
  // Because the targets are the poses at home, the solution must come back within 0.01 of each
  // home angle.
  for (std::size_t i = 0; i < 14; ++i) EXPECT_NEAR(solved[i], kHome[i], 1e-2F) << i;

  // Once the feedback is older than 100 ms, a joint that did not report again is named.
  ASSERT_TRUE(handle.wait_for_feedback_older_than(3, 100'000'000));
  for (std::size_t i = 0; i < 14; ++i) {
    if (i != 3) handle.request_feedback(i);
  }
  EXPECT_EQ(tessimor_runtime_solve_ik(handle.get(), left.data(), right.data(), solved.data(), 14),
            2);
  EXPECT_EQ(last_error(), "solve_ik requires fresh complete joint feedback at left/l-joint4");
}

}  // namespace
}  // namespace tessimor::test
