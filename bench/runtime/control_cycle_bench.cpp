// CPU time of one arm control cycle for 14 joints on the fake backend (target: under 20 us, about
// 1% of the 2 ms period).
#include <benchmark/benchmark.h>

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

BENCHMARK(BM_ArmCycle_RawPv)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ArmCycle_OrdinaryPvHold)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ArmCycle_MitTorqueLimited)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace tessimor::test
