// CPU time of one arm control cycle for 14 joints on the fake backend (target: under 20 us, about
// 1% of the 2 ms period).
#include <benchmark/benchmark.h>

#include <memory>

#include "support/cycle_rig.h"

namespace tessimor::test {
namespace {

void run_cycles(benchmark::State& state, std::uint32_t mode, bool raw_set) {
  CycleRig rig(mode, raw_set);
  for (auto _ : state) rig.cycle();
}

void BM_ArmCycle_RawPv(benchmark::State& state) {
  run_cycles(state, TESSIMOR_CONTROL_MODE_PV, true);
}
void BM_ArmCycle_OrdinaryPvHold(benchmark::State& state) {
  run_cycles(state, TESSIMOR_CONTROL_MODE_PV, false);
}
void BM_ArmCycle_MitTorqueLimited(benchmark::State& state) {
  run_cycles(state, TESSIMOR_CONTROL_MODE_MIT, true);
}

// One period of a running motion for 14 joints: sampling, the command build and the send (target:
// under 10 us).
void run_trajectory_cycles(benchmark::State& state, std::uint32_t mode, std::uint32_t kind,
                           std::uint32_t operation) {
  CycleRig rig(mode, false);
  rig.start_trajectory(kind, operation);
  for (auto _ : state) rig.cycle();
}

void BM_TrajectoryCycle_LinearPv(benchmark::State& state) {
  run_trajectory_cycles(state, TESSIMOR_CONTROL_MODE_PV, 1, TESSIMOR_OPERATION_MOVE_LINEAR);
}
void BM_TrajectoryCycle_TrackedQuinticPv(benchmark::State& state) {
  run_trajectory_cycles(state, TESSIMOR_CONTROL_MODE_PV, 0, TESSIMOR_OPERATION_MOVE_LINEAR);
}
void BM_TrajectoryCycle_QuinticMit(benchmark::State& state) {
  run_trajectory_cycles(state, TESSIMOR_CONTROL_MODE_MIT, 0, TESSIMOR_OPERATION_MOVE_POSE);
}

// One gravity-compensation period of both arms: two gravity queries of the robot models, the
// blend, the torque limiter and one MIT batch of 14 joints (target: under 20 us).
void BM_GravityCycle_BothArms(benchmark::State& state) {
  const std::unique_ptr<CycleRig> rig = CycleRig::floating();
  for (auto _ : state) rig->cycle();
}

BENCHMARK(BM_ArmCycle_RawPv)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ArmCycle_OrdinaryPvHold)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ArmCycle_MitTorqueLimited)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_TrajectoryCycle_LinearPv)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_TrajectoryCycle_TrackedQuinticPv)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_TrajectoryCycle_QuinticMit)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GravityCycle_BothArms)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace tessimor::test
