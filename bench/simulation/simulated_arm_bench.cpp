// One physics step of one simulated arm of the product (seven joint motors of a channel, MIT
// holds at home) in manual time: weightless, and with the arm's weight, whose gravity torques
// come from the library's robot model on every step. The difference is what weight costs a
// step; the buses take four steps per millisecond of simulated time.

#include <benchmark/benchmark.h>

#include <chrono>

#include "simulation/simulated_vesko_buses.h"

namespace tessimor {
namespace {

void BM_SimulatedArmStep(benchmark::State& state, bool weighted) {
  test::SimulatedMotorBusOptions options;
  options.motors = test::vesko_product_motors(0, false);
  if (weighted) options.load = test::vesko_arm_weight(0);
  test::SimulatedMotorBus bus(options);
  bus.use_manual_time(true);
  for (auto _ : state) bus.advance_time(options.physics_step);
  state.counters["steps_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_SimulatedArmStep, weightless, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SimulatedArmStep, weighted, true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessimor
