// One control period of the whole Vesko product over two simulated channels: the batch of all
// 14 joints that the safety runtime hands to the product backend, through the controller group,
// both controllers and their pacing buses, in PV and in MIT. Measured from the backend call to
// the last frame on each bus, against the product's pacing budget of 7 × 120 µs per channel
// (seven frames, one transmit gap each; the first frame of a period goes out at once, so the
// hard limit is six gaps). The two channels transmit in parallel, so the later one should finish
// close to that budget, not at twice it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "product/vesko_motor_backend.h"
#include "product/vesko_runtime.h"
#include "support/simulated_vesko_buses.h"

namespace tessimor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGapUs = 120;
constexpr double kFloorUs = 7 * kGapUs;

std::vector<TessimorPosVelCommand> commands(const VeskoRuntimeResources& resources,
                                            TessimorPosVelCommand) {
  std::vector<TessimorPosVelCommand> batch;
  for (damiao::MotorHandle* motor : resources.arm_motors) batch.push_back({motor, 0.05F, 1.0F});
  return batch;
}

std::vector<TessimorMitCommand> commands(const VeskoRuntimeResources& resources,
                                         TessimorMitCommand) {
  std::vector<TessimorMitCommand> batch;
  for (damiao::MotorHandle* motor : resources.arm_motors) {
    batch.push_back({motor, 0.05F, 0, 15, 0.8F, 0});
  }
  return batch;
}

int send(VeskoMotorBackend& backend, void* group, const std::vector<TessimorPosVelCommand>& batch) {
  return backend.send_pos_vel(group, batch.data(), static_cast<std::uint32_t>(batch.size()));
}

int send(VeskoMotorBackend& backend, void* group, const std::vector<TessimorMitCommand>& batch) {
  return backend.send_mit(group, batch.data(), static_cast<std::uint32_t>(batch.size()));
}

template <typename Command>
void BM_ProductControlPeriod(benchmark::State& state) {
  test::SimulatedVeskoBuses buses(false);
  VeskoRuntimeBundle product =
      create_vesko_runtime(TESSIMOR_CONTROL_MODE_PV, false, buses.opener());
  if (product.resources->controllers[0]->tx_gap_us() != static_cast<std::int64_t>(kGapUs)) {
    state.SkipWithError("MOTOR_DRIVE_LAYER_TX_GAP_US changes the transmit gap");
    return;
  }
  VeskoMotorBackend backend;
  const auto batch = commands(*product.resources, Command{});

  double total_us = 0;
  double worst_skew_us = 0;
  for (auto _ : state) {
    // Outside the measurement: let the previous period's last gap run out and forget its frames.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    buses.bus(0).clear_observations();
    buses.bus(1).clear_observations();
    const Clock::time_point start = Clock::now();
    if (send(backend, product.resources.get(), batch) != 0) {
      state.SkipWithError(backend.last_error_message());
      return;
    }
    std::array<double, 2> last_frame_us{};
    for (unsigned side = 0; side < 2; ++side) {
      const auto frames = buses.bus(side).host_frames();
      last_frame_us[side] =
          std::chrono::duration<double, std::micro>(frames.back().time - start).count();
    }
    const double period_us = std::max(last_frame_us[0], last_frame_us[1]);
    state.SetIterationTime(period_us * 1e-6);
    total_us += period_us;
    worst_skew_us = std::max(worst_skew_us, std::abs(last_frame_us[0] - last_frame_us[1]));
  }
  // Mean time to the later channel's last frame over one channel's pacing floor; 1.0 is the
  // floor itself, 2.0 would mean the channels took turns.
  state.counters["floor_us"] = kFloorUs;
  state.counters["vs_floor"] = total_us / static_cast<double>(state.iterations()) / kFloorUs;
  state.counters["worst_skew_us"] = worst_skew_us;
}
BENCHMARK(BM_ProductControlPeriod<TessimorPosVelCommand>)
    ->Name("BM_ProductControlPeriod/PV")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1000)
    ->Repetitions(3);
BENCHMARK(BM_ProductControlPeriod<TessimorMitCommand>)
    ->Name("BM_ProductControlPeriod/MIT")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1000)
    ->Repetitions(3);

}  // namespace
}  // namespace tessimor
