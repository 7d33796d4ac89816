// One MIT batch of eight motors per channel through the controller group over two simulated
// channels with the default 120 µs transmit gap. A channel cannot take its eight frames faster
// than seven gaps (840 µs), and the two channels transmit in parallel, so a batch should take
// close to that floor, not twice it. Run with three spin margins of the pacing bus side by side
// (bench/pacing_comparison.h): sleep only, the former fixed 50 µs and the adaptive default.
// process_cpu_us is the whole process's CPU time per batch (workers, polling threads and the
// simulation), so the differences show what each spin costs; spin_margin_us is the margin the
// left controller's pacing used at the end.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "motor_drive_layer/controller_group.h"
#include "pacing_comparison.h"
#include "simulation/simulated_motor_bus.h"

namespace damiao {
namespace {

constexpr double kGapUs = 120;
constexpr double kFloorUs = 7 * kGapUs;

using tessimor::bench::process_cpu_s;
using tessimor::bench::Spin;

void BM_GroupMitBatchTwoChannels(benchmark::State& state, Spin spin) {
  tessimor::test::SimulatedMotorBusOptions options;
  options.motors = tessimor::test::vesko_arm_motors(true);
  // Read by the controllers as they are created.
  const tessimor::bench::ScopedSpinSetting spin_setting(spin);
  Controller left(std::make_shared<tessimor::test::SimulatedMotorBus>(options), "left");
  Controller right(std::make_shared<tessimor::test::SimulatedMotorBus>(options), "right");
  std::vector<MitBatchCommand> batch;
  for (const auto& motor_spec : options.motors) {
    batch.push_back(
        {left.add_damiao_motor(motor_spec.motor_id, motor_spec.feedback_id, motor_spec.model), 0, 0,
         20, 0.5f, 0});
    batch.push_back(
        {right.add_damiao_motor(motor_spec.motor_id, motor_spec.feedback_id, motor_spec.model), 0,
         0, 20, 0.5f, 0});
  }
  ControllerGroup group({&left, &right});
  if (left.tx_gap_us() != static_cast<std::int64_t>(kGapUs)) {
    state.SkipWithError("MOTOR_DRIVE_LAYER_TX_GAP_US changes the transmit gap");
    return;
  }
  if (left.tx_spin_us() != tessimor::bench::spin_us(spin)) {
    state.SkipWithError("the controller did not take the spin margin");
    return;
  }

  double total_s = 0;
  const double cpu_start_s = process_cpu_s();
  for (auto _ : state) {
    // Outside the measurement: let the previous batch's last gap run out, as it does between
    // control cycles.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const auto start = std::chrono::steady_clock::now();
    group.send_mit(batch);
    const double batch_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(batch_s);
    total_s += batch_s;
  }
  // Mean batch time over the pacing floor of one channel; 1.0 is the floor itself.
  state.counters["floor_us"] = kFloorUs;
  state.counters["vs_floor"] = total_s * 1e6 / static_cast<double>(state.iterations()) / kFloorUs;
  state.counters["process_cpu_us"] =
      (process_cpu_s() - cpu_start_s) * 1e6 / static_cast<double>(state.iterations());
  state.counters["spin_margin_us"] =
      std::chrono::duration<double, std::micro>(left.tx_spin_margin()).count();
}
void batch_runs(benchmark::internal::Benchmark* benchmark) {
  benchmark->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(2000)
      ->ReportAggregatesOnly(false);
}
BENCHMARK_CAPTURE(BM_GroupMitBatchTwoChannels, sleep_only, Spin::kSleepOnly)->Apply(batch_runs);
BENCHMARK_CAPTURE(BM_GroupMitBatchTwoChannels, spin_50us, Spin::kFixed50us)->Apply(batch_runs);
BENCHMARK_CAPTURE(BM_GroupMitBatchTwoChannels, adaptive, Spin::kAdaptive)->Apply(batch_runs);

}  // namespace
}  // namespace damiao
