#pragma once

// What the pacing benchmarks set the pacing bus against: sleep-only transmit pacing, which sleeps
// through the whole rest of each gap, so every gap stretches by the sleep's wake-up latency; and
// the process's CPU time, which shows what the pacing bus's spin costs instead.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "motor_drive_layer/can_bus.h"
#include "motor_drive_layer/pacing_bus.h"
#include "support/forwarding_bus.h"

namespace tessimor::bench {

/// Keeps `gap_us` between two hand-overs to `inner` by sleeping alone. Thread-safe.
class SleepOnlyPacingBus final : public test::ForwardingBus {
 public:
  SleepOnlyPacingBus(std::shared_ptr<damiao::CanBus> inner, std::int64_t gap_us)
      : ForwardingBus(std::move(inner)), gap_us_(gap_us) {}

  void send(const damiao::CanFrame& frame) override {
    {
      std::lock_guard lock(mutex_);
      if (last_hand_over_) {
        const auto slot = damiao::next_transmit_slot(*last_hand_over_, gap_us_);
        const auto now = Clock::now();
        if (now < slot) std::this_thread::sleep_for(slot - now);
      }
      last_hand_over_ = Clock::now();
    }
    ForwardingBus::send(frame);
  }

 private:
  using Clock = std::chrono::steady_clock;

  const std::int64_t gap_us_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_hand_over_;  ///< mutex_
};

/// CPU time of the whole process so far (s): every thread, the simulation's included.
inline double process_cpu_s() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// Which pacing a benchmark runs with. For sleep-only pacing, wrap each transport in a
/// SleepOnlyPacingBus and set the controller's own gap to 0.
enum class Pacing { kSleepOnly = 0, kPacingBus = 1 };

}  // namespace tessimor::bench
