// The steady-state arm control cycle allocates nothing on the heap. Its own program, since the
// allocation counter replaces the global operator new.
#include <gtest/gtest.h>

#include "runtime/runtime_fixture.h"
#include "support/allocation_counter.h"
#include "support/cycle_rig.h"
#include "support/malloc_counter.h"

namespace tessimor::test {
namespace {

struct CycleCase {
  const char* name;
  std::uint32_t mode;
  bool raw_set;
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

class CycleAllocation : public ::testing::TestWithParam<CycleCase> {};

TEST_P(CycleAllocation, SteadyStateCycleAllocatesNothing) {
  CycleRig rig(GetParam().mode, GetParam().raw_set);
  for (int warm_up = 0; warm_up < 5; ++warm_up) rig.cycle();
  AllocationScope scope;
  for (int period = 0; period < 200; ++period) rig.cycle();
  EXPECT_EQ(scope.allocations(), 0U);
  if (GetParam().mode == TESSIMOR_CONTROL_MODE_MIT && GetParam().raw_set) {
    EXPECT_NE(rig.runtime().mit_torque_limit_stats().limited_joint_mask, 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CycleAllocation,
    ::testing::Values(CycleCase{"RawPv", TESSIMOR_CONTROL_MODE_PV, true},
                      CycleCase{"OrdinaryPvHold", TESSIMOR_CONTROL_MODE_PV, false},
                      CycleCase{"LimitedMit", TESSIMOR_CONTROL_MODE_MIT, true},
                      CycleCase{"OrdinaryMitHold", TESSIMOR_CONTROL_MODE_MIT, false}),
    ::testing::PrintToStringParamName());

struct TrajectoryCase {
  const char* name;
  std::uint32_t mode;
  std::uint32_t execution_kind;
  std::uint32_t operation;
};

void PrintTo(const TrajectoryCase& c, std::ostream* os) { *os << c.name; }

class TrajectoryCycleAllocation : public ::testing::TestWithParam<TrajectoryCase> {};

// A running motion is sampled and commanded every period without touching the heap.
TEST_P(TrajectoryCycleAllocation, SteadyStateCycleAllocatesNothing) {
  CycleRig rig(GetParam().mode, false);
  rig.start_trajectory(GetParam().execution_kind, GetParam().operation);
  for (int warm_up = 0; warm_up < 5; ++warm_up) rig.cycle();
  AllocationScope scope;
  MallocScope mallocs;
  for (int period = 0; period < 200; ++period) rig.cycle();
  EXPECT_EQ(scope.allocations(), 0U);
  EXPECT_EQ(mallocs.mallocs(), 0U);
  EXPECT_EQ(rig.runtime().motion_status(1).state,
            static_cast<std::uint32_t>(TESSIMOR_MOTION_STATE_RUNNING));
}

INSTANTIATE_TEST_SUITE_P(Plans, TrajectoryCycleAllocation,
                         ::testing::Values(TrajectoryCase{"LinearPv", TESSIMOR_CONTROL_MODE_PV, 1,
                                                          TESSIMOR_OPERATION_MOVE_LINEAR},
                                           TrajectoryCase{"TrackedQuinticPv",
                                                          TESSIMOR_CONTROL_MODE_PV, 0,
                                                          TESSIMOR_OPERATION_MOVE_LINEAR},
                                           TrajectoryCase{"QuinticMit", TESSIMOR_CONTROL_MODE_MIT,
                                                          0, TESSIMOR_OPERATION_MOVE_POSE}),
                         ::testing::PrintToStringParamName());

// The gravity cycle of both arms (two model queries, the blend, the limiter and one MIT batch)
// runs steady without touching the heap.
TEST(GravityCycleAllocation, SteadyStateCycleAllocatesNothing) {
  const std::unique_ptr<CycleRig> rig = CycleRig::floating();
  for (int warm_up = 0; warm_up < 5; ++warm_up) rig->cycle();
  AllocationScope scope;
  MallocScope mallocs;
  for (int period = 0; period < 200; ++period) rig->cycle();
  EXPECT_EQ(scope.allocations(), 0U);
  EXPECT_EQ(mallocs.mallocs(), 0U);
  EXPECT_EQ(rig->runtime().gravity_compensation_status().active, 1U);
  EXPECT_GE(rig->runtime().gravity_compensation_status().control_cycles, 205U);
}

// The protective hold of a FAULT is resent per side at the hold rate for as long as the fault
// lasts.
TEST(HoldResendAllocation, AResendInFaultAllocatesNothing) {
  for (std::uint32_t mode : {TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT}) {
    SCOPED_TRACE(mode);
    CycleRig rig(mode);
    rig.runtime().enter_fault("held for the test", false, true);
    ASSERT_TRUE(rig.runtime().protective_hold_active());
    std::string error;
    for (int warm_up = 0; warm_up < 3; ++warm_up)
      ASSERT_TRUE(rig.runtime().send_safe_hold_once(error));
    AllocationScope scope;
    for (int resend = 0; resend < 100; ++resend) {
      if (!rig.runtime().send_safe_hold_once(error)) break;
    }
    EXPECT_EQ(scope.allocations(), 0U);
    EXPECT_EQ(error, "");
  }
}

// Two short arms with a gripper each, enabled in MIT.
struct GripperRuntime : RuntimeHarness {
  GripperRuntime() {
    add_arm(0, 2);
    add_gripper(0);
    add_arm(1, 2);
    add_gripper(1);
    create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  }
};

// A protected gripper keeps a history of its stall window; once it spans the window, the gripper
// evaluation of a period allocates nothing.
TEST(GripperCycleAllocation, AProtectedGripperEvaluationAllocatesNothing) {
  GripperRuntime t;
  SafetyRuntimeTestPeer peer(*t.runtime);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });  // no worker periods
  std::vector<TessimorMitCommand> commands;
  commands.reserve(2);
  std::string error;
  const SafetyRuntime::TimePoint t0 = SafetyRuntime::Clock::now();
  int period = 0;
  const auto evaluate = [&] {
    return peer.prepare_grippers(t0 + std::chrono::milliseconds(2 * period++), commands, error);
  };
  for (int warm_up = 0; warm_up < 300; ++warm_up) ASSERT_TRUE(evaluate()) << error;
  AllocationScope scope;
  for (int steady = 0; steady < 500; ++steady) {
    if (!evaluate()) break;
  }
  EXPECT_EQ(scope.allocations(), 0U);
  EXPECT_EQ(commands.size(), 2U);
  EXPECT_GT(peer.motor_record(t.motor(2)).position_history.size(), 100U);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
}

// The protective gripper hold is resent with the arm hold for as long as a fault lasts.
TEST(HoldResendAllocation, AProtectiveGripperHoldAllocatesNothing) {
  GripperRuntime t;
  t.run(TESSIMOR_CONTROL_MODE_MIT);
  t.runtime->estop();
  t.backend->set_recording(false);
  SafetyRuntimeTestPeer peer(*t.runtime);
  std::string error;
  for (int warm_up = 0; warm_up < 3; ++warm_up) ASSERT_TRUE(peer.send_gripper_hold(error));
  ASSERT_EQ(peer.gripper_hold().size(), 2U);
  AllocationScope scope;
  for (int resend = 0; resend < 100; ++resend) {
    if (!peer.send_gripper_hold(error)) break;
  }
  EXPECT_EQ(scope.allocations(), 0U);
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace tessimor::test
