// One control period of the whole Vesko product over two simulated channels: the batch of all
// 14 joints that the safety runtime hands to the product backend, through the controller group,
// both controllers and their pacing buses, in PV and in MIT. Measured from the backend call to
// the last frame on each bus, against the product's pacing budget of 7 × 120 µs per channel
// (seven frames, one transmit gap each; the first frame of a period goes out at once, so the
// hard limit is six gaps). The two channels transmit in parallel, so the later one should finish
// close to that budget, not at twice it.
//
// Runs with three spin margins of the pacing bus side by side (bench/pacing_comparison.h): sleep
// only, the former fixed 50 µs and the adaptive default, each on a quiet host and then on a
// loaded one (bench/host_load.h, started for each loaded row and joined after it), where sleeps
// wake late. process_cpu_us is the process's CPU time per period, the load's threads left out;
// spin_margin_us the margin the left controller's pacing used at the end (for the adaptive
// default: what it measured). allocs_per_send and mallocs_per_send count the heap
// allocations of one batch send on the calling thread and on the group's workers (mallocs only
// outside sanitizer builds); a steady send makes none. The weighted rows give the simulated arms
// their weight, whose gravity torques the buses work out on every physics step of the senders'
// own calls: what it adds to process_cpu_us is what weight costs the simulation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_load.h"
#include "pacing_comparison.h"
#include "product/vesko_motor_backend.h"
#include "product/vesko_runtime.h"
#include "simulation/simulated_vesko_buses.h"
#include "support/allocation_counter.h"
#include "support/malloc_counter.h"
#include "support/sender_allocations.h"

namespace tessimor {
namespace {

using Clock = std::chrono::steady_clock;
using bench::Spin;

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

/// Opens the simulated channels behind the tally's watch.
VeskoBusOpener watched_opener(test::SimulatedVeskoBuses& buses,
                              test::SenderAllocationTally& tally) {
  return [open = buses.opener(), &tally](const std::string& interface, bool brs) {
    return std::make_shared<test::AllocationWatchingBus>(open(interface, brs), tally);
  };
}

template <typename Command>
void BM_ProductControlPeriod(benchmark::State& state, Command, Spin spin, bool loaded,
                             bool weighted) {
  std::optional<bench::HostLoad> load;
  if (loaded) load.emplace();
  const auto load_cpu_s = [&] { return load ? load->cpu_s() : 0.0; };
  test::SimulatedVeskoBuses buses({.with_weight = weighted});
  test::SenderAllocationTally tally;
  // Read by the product's controllers as they are created.
  const bench::ScopedSpinSetting spin_setting(spin);
  VeskoRuntimeBundle product =
      create_vesko_runtime(TESSIMOR_CONTROL_MODE_PV, false, watched_opener(buses, tally));
  for (const auto& controller : product.resources->controllers) {
    if (controller->tx_gap_us() != static_cast<std::int64_t>(kGapUs)) {
      state.SkipWithError("MOTOR_DRIVE_LAYER_TX_GAP_US changes the transmit gap");
      return;
    }
    if (controller->tx_spin_us() != bench::spin_us(spin)) {
      state.SkipWithError("the controller did not take the spin margin");
      return;
    }
  }
  VeskoMotorBackend backend;
  const auto batch = commands(*product.resources, Command{});
  // The first sends grow the buffers that later ones reuse.
  for (int warm_up = 0; warm_up < 3; ++warm_up) {
    if (send(backend, product.resources.get(), batch) != 0) {
      state.SkipWithError(backend.last_error_message());
      return;
    }
  }
  tally.restart();

  double total_us = 0;
  double worst_skew_us = 0;
  std::uint64_t caller_allocations = 0;
  std::uint64_t caller_mallocs = 0;
  const double cpu_start_s = bench::process_cpu_s() - load_cpu_s();
  for (auto _ : state) {
    // Outside the measurement: let the previous period's last gap run out and forget its frames.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    buses.bus(0).clear_observations();
    buses.bus(1).clear_observations();
    const Clock::time_point start = Clock::now();
    const test::AllocationScope allocations;
    const test::MallocScope mallocs;
    const int result = send(backend, product.resources.get(), batch);
    caller_allocations += allocations.allocations();
    caller_mallocs += mallocs.mallocs();
    if (result != 0) {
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
  const double cpu_s = bench::process_cpu_s() - load_cpu_s() - cpu_start_s;
  // Each worker's work after its last frame shows at its first frame of one more send.
  send(backend, product.resources.get(), batch);
  const test::SenderAllocationCounts workers = tally.counts();
  const auto iterations = static_cast<double>(state.iterations());
  // Mean time to the later channel's last frame over one channel's pacing floor; 1.0 is the
  // floor itself, 2.0 would mean the channels took turns.
  state.counters["floor_us"] = kFloorUs;
  state.counters["vs_floor"] = total_us / iterations / kFloorUs;
  state.counters["worst_skew_us"] = worst_skew_us;
  state.counters["process_cpu_us"] = cpu_s * 1e6 / iterations;
  state.counters["spin_margin_us"] = std::chrono::duration<double, std::micro>(
                                         product.resources->controllers.front()->tx_spin_margin())
                                         .count();
  state.counters["allocs_per_send"] =
      static_cast<double>(caller_allocations + workers.allocations) / iterations;
  state.counters["mallocs_per_send"] =
      static_cast<double>(caller_mallocs + workers.mallocs) / iterations;
}

template <typename Command>
void register_row(const std::string& name, Spin spin, bool loaded, bool weighted) {
  benchmark::RegisterBenchmark(name.c_str(), BM_ProductControlPeriod<Command>, Command{}, spin,
                               loaded, weighted)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(1000);
}

/// Registers the three spin margins' rows for one command kind, quiet or loaded, and on a quiet
/// host the default margin's row with weight.
template <typename Command>
void register_rows(const std::string& mode, bool loaded) {
  for (const Spin spin : {Spin::kSleepOnly, Spin::kFixed50us, Spin::kAdaptive}) {
    register_row<Command>(
        "BM_ProductControlPeriod/" + mode + (loaded ? "/loaded/" : "/") + bench::spin_name(spin),
        spin, loaded, false);
  }
  if (!loaded) {
    register_row<Command>(
        "BM_ProductControlPeriod/" + mode + "/weighted/" + bench::spin_name(Spin::kAdaptive),
        Spin::kAdaptive, false, true);
  }
}

// Quiet rows first, so that no load from a loaded row lingers into them.
[[maybe_unused]] const bool kRegistered = [] {
  for (const bool loaded : {false, true}) {
    register_rows<TessimorPosVelCommand>("PV", loaded);
    register_rows<TessimorMitCommand>("MIT", loaded);
  }
  return true;
}();

}  // namespace
}  // namespace tessimor
