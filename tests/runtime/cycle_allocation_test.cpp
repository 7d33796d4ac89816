// The steady-state arm control cycle allocates nothing on the heap. Its own program, since the
// allocation counter replaces the global operator new.
#include <gtest/gtest.h>

#include "support/allocation_counter.h"
#include "support/cycle_rig.h"

namespace tessimor::test {
namespace {

struct CycleCase {
  const char* name;
  std::uint32_t mode;
  bool raw_set;
};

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
    [](const ::testing::TestParamInfo<CycleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tessimor::test
