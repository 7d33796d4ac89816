#pragma once

// What the pacing benchmarks compare: the pacing bus with three spin margins, each set through
// MOTOR_DRIVE_LAYER_TX_SPIN_US as a user would: 0 (sleep only, so every gap stretches by the
// sleep's wake-up delay), the former fixed 50 µs, and the adaptive default (unset), which follows
// the measured wake-up delay. And the process's CPU time, which shows what each spin costs.

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace tessimor::bench {

/// The spin margin a benchmark runs with.
enum class Spin { kSleepOnly, kFixed50us, kAdaptive };

/// The benchmark rows' name for `spin`.
inline const char* spin_name(Spin spin) {
  switch (spin) {
    case Spin::kSleepOnly:
      return "sleep_only";
    case Spin::kFixed50us:
      return "spin_50us";
    case Spin::kAdaptive:
      break;
  }
  return "adaptive";
}

/// The value MOTOR_DRIVE_LAYER_TX_SPIN_US takes for `spin`; empty: unset.
inline const char* spin_setting(Spin spin) {
  switch (spin) {
    case Spin::kSleepOnly:
      return "0";
    case Spin::kFixed50us:
      return "50";
    case Spin::kAdaptive:
      break;
  }
  return nullptr;
}

/// The margin a controller reports for `spin` (Controller::tx_spin_us); empty: adaptive.
inline std::optional<std::int64_t> spin_us(Spin spin) {
  if (const char* value = spin_setting(spin)) return std::stoll(value);
  return std::nullopt;
}

/// Sets MOTOR_DRIVE_LAYER_TX_SPIN_US for `spin` while it lives, so that controllers created
/// meanwhile read it, and then restores what the environment had.
class ScopedSpinSetting {
 public:
  explicit ScopedSpinSetting(Spin spin) {
    if (const char* previous = std::getenv(kVariable)) previous_ = previous;
    if (const char* value = spin_setting(spin)) {
      ::setenv(kVariable, value, 1);
    } else {
      ::unsetenv(kVariable);
    }
  }
  ~ScopedSpinSetting() {
    if (previous_) {
      ::setenv(kVariable, previous_->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }
  ScopedSpinSetting(const ScopedSpinSetting&) = delete;
  ScopedSpinSetting& operator=(const ScopedSpinSetting&) = delete;

 private:
  static constexpr const char* kVariable = "MOTOR_DRIVE_LAYER_TX_SPIN_US";
  std::optional<std::string> previous_;
};

/// CPU time of the whole process so far (s): every thread, the simulation's included.
inline double process_cpu_s() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace tessimor::bench
