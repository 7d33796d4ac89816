#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "motor_drive_layer/can_bus.h"
#include "motor_drive_layer/controller.h"

namespace damiao {

/// Earliest hand-over `gap_us` µs after `last`. Saturates at the clock's last time point, so a gap
/// too large for the clock's arithmetic paces (forever) instead of wrapping into no pacing.
std::chrono::steady_clock::time_point next_transmit_slot(std::chrono::steady_clock::time_point last,
                                                         std::int64_t gap_us);

/// How late a sleep wakes past its deadline: a running estimate of the 90th percentile of the
/// observed delays, which the adaptive spin margin follows. A later wake-up raises it by kStepUp,
/// an earlier one lowers it by a ninth of that, so it settles where one wake-up in ten is later
/// than it: it climbs fast and sinks slowly, and a sleep that preemption delayed by milliseconds
/// moves it no further than any other late one. It stays within kMin..kMax. A plain value; the
/// pacing bus keeps one under its tx mutex.
class WakeUpDelayEstimate {
 public:
  /// The fixed margin that pacing used before it adapted: where every pacing bus starts.
  static constexpr std::chrono::nanoseconds kInitial{50'000};
  static constexpr std::chrono::nanoseconds kMin{5'000};
  /// No more than the fixed margin, so that adapting never spins longer than it did. Wake-ups
  /// later than that come from a busy host, where a margin that followed them would nearly
  /// busy-wait the gap and take the core from the very threads that make them late.
  static constexpr std::chrono::nanoseconds kMax = kInitial;
  static constexpr std::chrono::nanoseconds kStepUp{2'000};
  static constexpr std::chrono::nanoseconds kStepDown{kStepUp / 9};

  /// The present estimate: the adaptive spin margin.
  std::chrono::nanoseconds value() const { return value_; }
  /// A sleep woke `delay` after its deadline.
  void observe(std::chrono::nanoseconds delay);
  /// A wait that the margin covered whole, so that nothing slept and nothing was measured:
  /// lowers the estimate as an earlier wake-up would, so that a margin that has grown beyond
  /// the waits comes back down to where a sleep measures again.
  void observe_unslept_wait();

 private:
  std::chrono::nanoseconds value_ = kInitial;
};

/// The CanBus every frame of one controller passes through: keeps a minimum gap between two
/// frames handed to the wrapped transport, counts traffic and failures, and remembers the last
/// failure's text. Every failure is recorded and rethrown unchanged.
///
/// send may be called from several threads with a concurrent receive_for; health from any
/// thread. The tx mutex (pacing) and the status mutex (times, error text) are never held
/// together, and the forward to the transport runs outside both.
class Controller::PacingBus final : public CanBus {
 public:
  /// Shares ownership of `inner`; starts open, healthy and unpaced.
  explicit PacingBus(std::shared_ptr<CanBus> inner);
  /// Releases the inner bus without shutting it down.
  ~PacingBus() override = default;

  /// Waits until tx_gap_us has passed since the previous hand-over (not with gap 0), then
  /// forwards. The wait sleeps until the spin margin before the slot, then spins the rest in
  /// the calling thread. Rethrows the inner bus's failure after recording it.
  void send(const CanFrame& frame) override;
  /// Forwards; counts a received frame. Rethrows a failure after recording it.
  std::optional<CanFrame> receive_for(std::chrono::milliseconds timeout) override;
  /// Forwards and marks the bus closed, also when the inner shutdown throws (which counts as a
  /// receive error and is rethrown).
  void shutdown() override;
  /// The inner bus's record, unchanged.
  TransportCapabilities capabilities() const override;
  /// Open, ok flags, counters (each read atomically), ages and last error text.
  TransportHealth health() const override;

  /// Counts a send or receive failure and keeps `text` as the last error.
  void record_error(const std::string& text, bool is_send);

  /// Minimum time between two hand-overs (µs; 0 = no pacing). Set only while nothing is sent.
  void set_tx_gap_us(std::int64_t microseconds) { tx_gap_us_ = microseconds; }
  std::int64_t tx_gap_us() const { return tx_gap_us_; }

  /// How long before a transmit slot the wait stops sleeping and spins (µs): 0 sleeps only, a
  /// margin at least the gap spins through it; empty (the default) follows the measured wake-up
  /// delay (WakeUpDelayEstimate). A negative value counts as 0. Each wait reads it once.
  void set_tx_spin_us(std::optional<std::int64_t> microseconds);
  /// The setting: empty while the margin is adaptive.
  std::optional<std::int64_t> tx_spin_us() const;
  /// The margin the next wait would use: the setting, or the adaptive estimate. Waits for a
  /// sender's pacing wait (tx mutex).
  std::chrono::nanoseconds tx_spin_margin() const;

 private:
  using Clock = std::chrono::steady_clock;

  void wait_for_transmit_slot();
  /// Returns no earlier than `slot` on the steady clock: sleeps until `spin_us` (negative:
  /// adaptive) before it, then spins. tx_mutex_.
  void wait_until_slot_locked(Clock::time_point slot, std::int64_t spin_us);
  /// Runs `operation` on the inner bus; records a failure (as a send or a receive error, with
  /// `unknown_error` for a non-standard exception) and rethrows it.
  template <typename Operation>
  auto recorded(Operation&& operation, bool is_send, const char* unknown_error);

  std::shared_ptr<CanBus> inner_;
  std::atomic<std::int64_t> tx_gap_us_{0};
  static constexpr std::int64_t kAdaptiveSpin = -1;
  std::atomic<std::int64_t> tx_spin_us_{kAdaptiveSpin};  ///< kAdaptiveSpin or a margin (µs)

  mutable std::mutex tx_mutex_;
  std::optional<Clock::time_point> last_hand_over_;  ///< tx_mutex_
  WakeUpDelayEstimate wake_up_delay_;                ///< tx_mutex_

  std::atomic<bool> open_{true};
  std::atomic<bool> tx_ok_{true};
  std::atomic<bool> rx_ok_{true};
  std::atomic<std::uint64_t> frames_sent_{0};
  std::atomic<std::uint64_t> frames_received_{0};
  std::atomic<std::uint64_t> send_errors_{0};
  std::atomic<std::uint64_t> receive_errors_{0};

  mutable std::mutex status_mutex_;
  std::optional<Clock::time_point> last_send_;     ///< status_mutex_
  std::optional<Clock::time_point> last_receive_;  ///< status_mutex_
  std::string last_error_;                         ///< status_mutex_
};

}  // namespace damiao
